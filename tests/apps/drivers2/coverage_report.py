# coverage.py: its C tracer measuring a module, a text report and an HTML
# report made from its bundled templates and static files.
import io
import os
import sys
import tempfile

import coverage

with tempfile.TemporaryDirectory() as top:
    with open(os.path.join(top, "measured.py"), "w") as f:
        f.write("def f(x):\n    if x:\n        return 1\n    return 2\n\nf(1)\n")
    sys.path.insert(0, top)
    cov = coverage.Coverage(data_file=None, branch=True, include=[os.path.join(top, "*")])
    cov.start()
    import measured  # noqa: F401
    cov.stop()
    report = io.StringIO()
    total = cov.report(file=report)
    print(report.getvalue().replace(top + os.sep, ""))
    print(round(total, 1), coverage.collector.CTracer is not None)
    cov.html_report(directory=os.path.join(top, "html"))
    print(sorted(n for n in os.listdir(os.path.join(top, "html")) if not n.startswith("d_")))
