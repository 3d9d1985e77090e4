# Pygments finds lexers, formatters and styles by computed module names.
from pygments import highlight
from pygments.formatters import get_formatter_by_name
from pygments.lexers import get_lexer_by_name, guess_lexer_for_filename
from pygments.styles import get_style_by_name

CODE = "def area(r):\n    return 3.14159 * r ** 2  # circle\n"
print(highlight(CODE, get_lexer_by_name("python"),
                get_formatter_by_name("html", style="monokai")))
print(guess_lexer_for_filename("x.rs", "fn main() {}").name)
print(get_style_by_name("friendly").background_color)
print(highlight("SELECT 1;", get_lexer_by_name("sql"),
                get_formatter_by_name("terminal256")).encode())
