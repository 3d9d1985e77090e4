# lxml: etree (Cython, imports lxml's Python modules from C), XPath, XSLT.
from lxml import etree, html

doc = etree.fromstring(b"<r><i n='1'>a</i><i n='2'>b</i></r>")
print([e.text for e in doc.xpath("//i[@n>1]")])
xslt = etree.XSLT(etree.fromstring(
    b"<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
    b"<xsl:template match='/'><out><xsl:value-of select='count(//i)'/></out>"
    b"</xsl:template></xsl:stylesheet>"))
print(str(xslt(doc)).strip())
print(html.fromstring("<p>Hi <b>there</b></p>").text_content())
print(etree.tostring(doc, pretty_print=True).decode())
