# The three modules written in Python: the reference that tests and benchmarks compare the
# native modules with. Import them as `twins.t_srvprobe`, `twins.t_pathkit`, `twins.t_trace`
# (tests/ on sys.path, as pytest puts it there for the tests in it).
