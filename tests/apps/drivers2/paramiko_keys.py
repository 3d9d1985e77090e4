# paramiko: keys generated, written and read back, a signature checked,
# and an SSH transport negotiated over a socket pair within the process.
import io
import socket
import threading

import paramiko

key = paramiko.RSAKey.generate(2048)
text = io.StringIO()
key.write_private_key(text)
again = paramiko.RSAKey.from_private_key(io.StringIO(text.getvalue()))
message = paramiko.Message()
message.add_string("quenza")
print(again.get_name(), again.get_bits(), again == key)
print(key.verify_ssh_sig(b"data", paramiko.Message(again.sign_ssh_data(b"data").asbytes())))


class Server(paramiko.ServerInterface):
    def check_auth_password(self, username, password):
        return paramiko.AUTH_SUCCESSFUL if password == "secret" else paramiko.AUTH_FAILED

    def get_allowed_auths(self, username):
        return "password"


left, right = socket.socketpair()
server = paramiko.Transport(right)
server.add_server_key(key)
threading.Thread(target=server.start_server, kwargs={"server": Server()}, daemon=True).start()
client = paramiko.Transport(left)
client.connect(username="ann", password="secret")
print(client.is_authenticated(), client.get_remote_server_key().get_name())
client.close()
server.close()
