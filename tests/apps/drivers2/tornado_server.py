# Tornado on 127.0.0.1: an application and its HTTP client in one IOLoop.
import asyncio

import tornado
import tornado.httpclient
import tornado.httpserver
import tornado.netutil
import tornado.web


class Hello(tornado.web.RequestHandler):
    def get(self, name):
        self.write({"hello": name, "agent": "tornado"})


async def main():
    app = tornado.web.Application([(r"/hello/(\w+)", Hello)])
    sockets = tornado.netutil.bind_sockets(0, "127.0.0.1")
    server = tornado.httpserver.HTTPServer(app)
    server.add_sockets(sockets)
    port = sockets[0].getsockname()[1]
    client = tornado.httpclient.AsyncHTTPClient()
    response = await client.fetch("http://127.0.0.1:%d/hello/ann" % port)
    print(response.code, response.headers["Content-Type"], response.body.decode())
    server.stop()
    await server.close_all_connections()
    print(tornado.version_info[:2] >= (6, 0), "stopped")


asyncio.run(main())
