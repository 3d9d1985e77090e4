# A GTK 3 window under X through PyGObject: GObject introspection typelibs,
# widgets, signals and the main loop, closed by a timeout.
import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

seen = []
window = Gtk.Window(title="Quenza")
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
label = Gtk.Label(label="Hello")
entry = Gtk.Entry()
entry.connect("changed", lambda e: label.set_text(e.get_text().upper()))
box.pack_start(label, True, True, 0)
box.pack_start(entry, True, True, 0)
window.add(box)
window.set_default_size(240, 120)
window.connect("map-event", lambda *a: seen.append("mapped"))
window.connect("destroy", Gtk.main_quit)
window.show_all()
entry.set_text("typed")
GLib.timeout_add(300, window.destroy)
Gtk.main()
print(window.get_title(), label.get_text(), seen[:1])
print(Gtk.get_major_version(), Gtk.get_minor_version(), GLib.MAJOR_VERSION)
print(type(window.get_screen()).__name__, gi.version_info >= (3, 0))
