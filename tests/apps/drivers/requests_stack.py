# requests with urllib3, idna, certifi, chardet and charset_normalizer,
# without the network: preparing requests, decoding, certificates.
import os

import certifi
import chardet
import charset_normalizer
import idna
import requests
import urllib3

prepared = requests.Request("POST", "https://bücher.example/api",
                            params={"q": "a b"}, json={"k": 1}).prepare()
print(prepared.url, prepared.headers["Content-Type"], prepared.body)
print(idna.encode("bücher.example"), idna.decode("xn--bcher-kva.example"))
print(urllib3.util.parse_url("https://user@host:8443/p?q=1").port)
print(os.path.isfile(certifi.where()))
sample = "Ceci est un texte en français, écrit à la main.".encode("latin-1") * 3
print(chardet.detect(sample)["encoding"])
print(charset_normalizer.from_bytes("Привет, мир! Как дела?".encode("cp1251") * 4).best().encoding)
response = requests.models.Response()
response._content = "naïve".encode("utf-8")
response.encoding = "utf-8"
print(response.text, requests.__version__)
