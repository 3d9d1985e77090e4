# Sphinx: a tiny project built as HTML and as text (themes, static files,
# builders and extensions found by name, translations).
import os
import sys
import tempfile

from sphinx.cmd.build import build_main

with tempfile.TemporaryDirectory() as top:
    source = os.path.join(top, "src")
    os.mkdir(source)
    with open(os.path.join(source, "conf.py"), "w") as f:
        f.write("project = 'Demo'\nextensions = ['sphinx.ext.autodoc', 'sphinx.ext.napoleon']\n"
                "html_theme = 'alabaster'\nlanguage = 'de'\n")
    with open(os.path.join(source, "index.rst"), "w") as f:
        f.write("Demo\n====\n\n.. note:: A *note*.\n\n.. automodule:: json.decoder\n   :members: JSONDecodeError\n")
    codes = []
    for builder in ("html", "text"):
        codes.append(build_main(["-q", "-E", "-b", builder, "-d", os.path.join(top, "doctrees"),
                                 source, os.path.join(top, builder)]))
    print(codes)
    with open(os.path.join(top, "text", "index.txt")) as f:
        print(f.read().strip())
    html = os.path.join(top, "html")
    print(sorted(n for n in os.listdir(os.path.join(html, "_static")) if n.endswith((".css", ".js"))))
    with open(os.path.join(html, "index.html")) as f:
        page = f.read()
    print("Bemerkung" in page, "Suche" in page, 'lang="de"' in page, "alabaster.css" in page)
    sys.exit(max(codes))
