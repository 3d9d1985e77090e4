# A Tk window under X: widgets, geometry, Tcl evaluation.
import tkinter
from tkinter import font, ttk

root = tkinter.Tk()
root.geometry("200x100+10+10")
label = ttk.Label(root, text="Hello")
label.pack()
entry = tkinter.Entry(root)
entry.insert(0, "typed")
entry.pack()
root.update()
print(root.tk.call("expr", "6*7"), entry.get(), label.cget("text"))
print(root.winfo_width(), root.winfo_height(), tkinter.TkVersion)
print(sorted(ttk.Style().theme_names())[:3])
# Xft opened a real font for the default one (the sans-serif family)
print(font.nametofont("TkDefaultFont").actual()["family"])
root.destroy()
