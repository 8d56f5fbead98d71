#!/usr/bin/python3
"""Reads and writes the events service's messages with Debian's python3 protobuf module, over the
schema compiled here by protoc (an independent reader of the client's bytes).

  event_proto.py <proto dir> decode <message> <file>          prints the message as JSON
  event_proto.py <proto dir> encode <message> <json> <file>   writes the JSON (proto field names) encoded

<message> is a name of the package zel.proto.event, such as BatchUploadEvents.
"""
import json
import os
import subprocess
import sys
import tempfile

from google.protobuf import descriptor_pb2, json_format, message_factory


def message_class(proto_dir, name):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "set.pb")
        subprocess.run(["protoc", "-I", proto_dir, "--include_imports", "--descriptor_set_out=" + out, "Event.proto"], check=True)
        files = descriptor_pb2.FileDescriptorSet()
        with open(out, "rb") as f:
            files.ParseFromString(f.read())
    return message_factory.GetMessages(list(files.file))["zel.proto.event." + name]


def main():
    proto_dir, action, name = sys.argv[1:4]
    cls = message_class(proto_dir, name)
    if action == "decode":
        message = cls()
        with open(sys.argv[4], "rb") as f:
            message.ParseFromString(f.read())
        print(json.dumps(json_format.MessageToDict(message, preserving_proto_field_name=True)))
    elif action == "encode":
        message = json_format.ParseDict(json.loads(sys.argv[4]), cls())
        with open(sys.argv[5], "wb") as f:
            f.write(message.SerializeToString())
    else:
        sys.exit("unknown action " + action)


if __name__ == "__main__":
    main()
