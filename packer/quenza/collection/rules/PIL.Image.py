"""PIL.Image.init() imports the image plugins it lists in PIL._plugins by
computed name ("PIL." + plugin); they are all collected."""


def hook(rules):
    plugins = rules.evaluate("PIL._plugins", "PIL")
    rules.hidden_import(*("PIL." + name for name in plugins))
