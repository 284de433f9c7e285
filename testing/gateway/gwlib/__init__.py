"""Simulated security gateway for tests: the server side of the client's wire formats."""
