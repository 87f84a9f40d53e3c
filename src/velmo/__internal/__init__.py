"""Implementation details of the velmo client; not a public interface."""
