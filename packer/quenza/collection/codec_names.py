"""Which codec a text names: the module of the encodings package that
codecs.lookup would import for it, so that the collector can pack a codec
whose name appears in the application's code (a codec looked up by a name
that only exists at run time must be asked for by name)."""

import functools
import os
from typing import Dict, Optional


@functools.lru_cache(maxsize=None)
def _table() -> Dict[str, str]:
    """{spelling after _spelling(): "encodings.MODULE"} for every codec
    module and alias of the packer's interpreter."""
    import encodings
    from encodings.aliases import aliases
    directory = os.path.dirname(encodings.__file__)
    modules = {entry[:-3] for entry in os.listdir(directory)
               if entry.endswith(".py") and entry != "__init__.py"}
    table = {name: "encodings." + name for name in modules}
    for alias, module in aliases.items():
        if module in modules:
            table.setdefault(_spelling(alias), "encodings." + module)
    return table


def _spelling(text: str) -> str:
    # codecs.lookup lower-cases the name and the encodings package's
    # search function turns punctuation and spaces into "_"
    return text.lower().replace("-", "_").replace(" ", "_").replace(".", "_")


def codec_module(text: str) -> Optional[str]:
    """The encodings module that looking up the codec ``text`` imports,
    or None when ``text`` names no codec."""
    if not 1 < len(text) < 40:
        return None
    return _table().get(_spelling(text))
