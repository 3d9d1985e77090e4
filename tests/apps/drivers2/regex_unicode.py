# regex: Unicode properties, fuzzy matches, overlapped and variable-width
# lookbehind, all in its C extension with its own Unicode tables.
import regex

print(regex.findall(r"\p{Greek}+", "abc \u03b1\u03b2\u03b3 def \u03c9"))
print(regex.search(r"(?:quenza){e<=1}", "a quensa bootloader").group())
print(regex.findall(r"\w\w", "abcd", overlapped=True))
print(regex.sub(r"(?<=\d{2,3})x", "!", "1x 22x 333x"), regex.match(r"\X", "e\u0301").span())
print(regex.__version__ > "2", regex.DEFAULT_VERSION == regex.VERSION0)
