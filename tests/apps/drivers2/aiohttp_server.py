# aiohttp on 127.0.0.1: a web application and a client session in one loop.
import asyncio

import aiohttp
from aiohttp import web


async def hello(request):
    return web.json_response({"hello": request.match_info["name"]})


async def main():
    app = web.Application()
    app.router.add_get("/hello/{name}", hello)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    async with aiohttp.ClientSession() as session:
        async with session.get("http://127.0.0.1:%d/hello/ann" % port) as response:
            print(response.status, response.content_type, await response.json())
    await runner.cleanup()
    print(aiohttp.__version__.split(".")[0], "stopped")


asyncio.run(main())
