# Docutils loads its parser, reader, writer and languages by computed
# names; the HTML writer embeds a style sheet that Debian keeps outside
# the package.
import hashlib

from docutils.core import publish_parts, publish_string

RST = """
Title
=====

Some *emphasis*, a `link <https://example.org>`_ and a table:

=====  =====
a      b
=====  =====
1      2
=====  =====

.. note:: A directive.
"""
parts = publish_parts(RST, writer_name="html5",
                      settings_overrides={"language_code": "de"})
print(parts["body"])
page = publish_string(RST, writer_name="html5",
                      settings_overrides={"embed_stylesheet": True})
print(len(page), hashlib.sha256(page).hexdigest())
print(publish_string(RST, writer_name="latex")[-200:].decode())
