"""The velmo HTTP client."""
