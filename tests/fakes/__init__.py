"""Stand-ins for what these machines lack (GPU runtimes, remote services, helper programs)."""
