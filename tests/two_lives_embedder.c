/* A program that embeds the interpreter and runs the code given as its one
   argument in two interpreter lives, one after the other (Py_FinalizeEx,
   then Py_Initialize again), printing "life N" before each. */
#include <Python.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s CODE\n", argv[0]);
        return 2;
    }
    int status = 0;
    for (int life = 1; life <= 2; ++life) {
        Py_Initialize();
        printf("life %d\n", life);
        fflush(stdout);
        if (PyRun_SimpleString(argv[1]) != 0) {
            status = 1;
        }
        fflush(stdout);
        if (Py_FinalizeEx() < 0) {
            status = 1;
        }
    }
    return status;
}
