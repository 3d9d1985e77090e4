"""Pillow's integrations with other libraries are imported only when the
application uses them: PIL.ImageQt (imported inside Image.toqimage and
Image.toqpixmap) tries each Qt binding in turn, PIL.ImageTk imports
tkinter (imported inside SpiderImagePlugin.tkPhotoImage), Image's
array conversions import numpy inside functions, and cffi serves pixel
access only on PyPy (USE_CFFI_ACCESS). PIL.features, which reports what
can be loaded, imports PIL._tkinter_finder (tkinter) by name and takes a
failure as "not available". An application that uses
one imports the toolkit itself (a QApplication, a Tk root, its arrays),
which brings it, and PIL.ImageQt or PIL.ImageTk comes when the
application imports it; Pillow's own imports of them are not followed."""


def hook(rules):
    rules.optional_imports("PIL", "PIL.ImageQt", "PIL.ImageTk",
                           "PIL._tkinter_finder", "numpy", "cffi")
    rules.optional_imports("PIL.ImageQt", "PyQt6", "PySide6", "PyQt5",
                           "PySide2")
