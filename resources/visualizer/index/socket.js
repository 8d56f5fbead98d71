// The page's WebSocket, read in a worker of its own: the worker takes each message off the socket as
// it comes, whatever the page's drawing costs at that moment, and hands it to the page without a copy.
// A page that read the socket itself would leave it waiting while it draws, and the server would
// skip messages for it. Commands from the page: {op: "open", url, protocols}, {op: "send", data},
// {op: "close"}. Events to the page: {op: "open"}, {op: "message", data}, {op: "close"}.
"use strict";

let socket = null;

self.onmessage = (event) => {
  const command = event.data;
  if (command.op === "open" && !socket) {
    socket = new WebSocket(command.url, command.protocols);
    socket.binaryType = "arraybuffer";
    socket.onopen = () => self.postMessage({ op: "open", protocol: socket.protocol });
    socket.onclose = (e) => self.postMessage({ op: "close", code: e.code, reason: e.reason });
    socket.onmessage = (e) => {
      if (typeof e.data === "string") self.postMessage({ op: "message", data: e.data });
      else self.postMessage({ op: "message", data: e.data }, [e.data]);
    };
  } else if (command.op === "send") {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(command.data);
  } else if (command.op === "close") {
    if (socket) socket.close();
  }
};
