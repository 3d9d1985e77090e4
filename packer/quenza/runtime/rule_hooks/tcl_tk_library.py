# Run-time hook: Tcl and Tk find their script libraries where the packer
# put them (tcl8.X and tk8.X in the run directory), which must match the
# carried libtcl and libtk.
import os
import sys

for _name in os.listdir(sys._ZEBPASS):
    if _name.startswith("tcl8.") and os.path.isfile(
            os.path.join(sys._ZEBPASS, _name, "init.tcl")):
        os.environ["TCL_LIBRARY"] = os.path.join(sys._ZEBPASS, _name)
    elif _name.startswith("tk8.") and os.path.isfile(
            os.path.join(sys._ZEBPASS, _name, "tk.tcl")):
        os.environ["TK_LIBRARY"] = os.path.join(sys._ZEBPASS, _name)
