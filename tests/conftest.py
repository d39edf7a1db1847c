"""Shared test set-up. Area fixtures live in tests/<area>/conftest.py and tests/fakes/."""
