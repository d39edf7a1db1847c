"""`python -m zentrova_anpr ...` runs the console program, as `zv-anpr ...` does."""
from zentrova_anpr.zentrova_anpr_cli import main

if __name__ == "__main__":
    main()
