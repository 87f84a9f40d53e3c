"""The connector layer: sends requests and turns failed replies into exceptions."""
