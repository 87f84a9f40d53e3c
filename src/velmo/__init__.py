"""The velmo HTTP client."""

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    __version__: str
else:

    def __getattr__(name):
        # Read from the installed metadata, the one place the number is kept
        # (pyproject.toml's), and only when asked: most imports never need it.
        if name == "__version__":
            from importlib.metadata import PackageNotFoundError, version

            try:
                return version("velmo")
            except PackageNotFoundError:
                raise AttributeError(
                    "velmo.__version__: velmo is not installed, so it has no version"
                ) from None
        raise AttributeError("module 'velmo' has no attribute %r" % (name,))
