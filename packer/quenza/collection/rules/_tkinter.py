"""Tcl and Tk read their script libraries (init.tcl and what it sources,
encodings; tk.tcl, ttk/, images) from directories on disk when an
interpreter is created: Tcl's is the one `info library` names, Tk's is
found by tcl_findLibrary in $TK_LIBRARY or the tk8.X directory of a
directory on Tcl's auto_path. The libraries are carried with the
application anyway, so both directories are shipped (as tcl8.X and tk8.X
of the run directory) and a run-time hook names the copies in
$TCL_LIBRARY and $TK_LIBRARY, which Tcl and Tk look at first: a script
library must be the one of the carried shared library."""

import os

# Asked of the target Python's own Tcl (no display needed): the script
# libraries' directories, Tk's found the way tcl_findLibrary looks on
# auto_path.
LIBRARIES = (
    "(lambda t: [t.eval('info library'), t.eval("
    "'set r {}; foreach d [concat [list [file dirname [info library]]] "
    "$auto_path] {set c [file join $d tk%s]; "
    "if {[file exists [file join $c tk.tcl]]} {set r $c; break}}; set r'"
    " % tkinter.TkVersion)])(tkinter.Tcl())")


def hook(rules):
    tcl, tk = rules.evaluate(LIBRARIES, "tkinter")
    for directory in (tcl, tk):
        if directory and os.path.isdir(directory):
            rules.add_data(directory, os.path.basename(directory))
    rules.runtime_hook("tcl_tk_library.py")
