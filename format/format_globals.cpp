// Process-wide progress values of the format runs (see format_runs.h).
