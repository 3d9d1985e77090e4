# Twisted web on 127.0.0.1: a resource served and fetched with Agent in
# the same reactor, then the reactor stopped.
from twisted.internet import reactor
from twisted.web import resource, server
from twisted.web.client import Agent, readBody


class Hello(resource.Resource):
    isLeaf = True

    def render_GET(self, request):
        request.setHeader(b"content-type", b"text/plain")
        return b"hello " + request.path


port = reactor.listenTCP(0, server.Site(Hello()), interface="127.0.0.1")
url = "http://127.0.0.1:%d/ann" % port.getHost().port


def show(body, response):
    print(response.code, response.headers.getRawHeaders(b"content-type"), body.decode())


def request():
    d = Agent(reactor).request(b"GET", url.encode())
    d.addCallback(lambda response: readBody(response).addCallback(show, response))
    d.addErrback(lambda failure: print("failed", failure.getErrorMessage()))
    d.addBoth(lambda _: port.stopListening())
    d.addBoth(lambda _: reactor.stop())


reactor.callWhenRunning(request)
reactor.run()
print("stopped")
