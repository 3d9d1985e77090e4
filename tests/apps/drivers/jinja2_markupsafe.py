# Jinja2 with autoescaping through MarkupSafe's C speedups; templates from
# a package loader.
import jinja2
import markupsafe

env = jinja2.Environment(loader=jinja2.DictLoader({
    "base.html": "<h1>{% block title %}{% endblock %}</h1>{% block body %}{% endblock %}",
    "page.html": "{% extends 'base.html' %}{% block title %}{{ title }}{% endblock %}"
                 "{% block body %}{% for i in items %}<li>{{ i|upper }}</li>{% endfor %}"
                 "{{ total|round(2) }}{% endblock %}"}),
    autoescape=True)
print(env.get_template("page.html").render(title="<Tom & Jerry>",
                                           items=["a<b", "c"], total=3.14159))
print(type(markupsafe.escape("x")).__module__, markupsafe.escape("<&>"))
print(jinja2.Template("{{ x | tojson }}").render(x={"k": [1, 2]}))
