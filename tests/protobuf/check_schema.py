#!/usr/bin/python3
"""Independent readers of an exported protobuf schema (a serialized FileDescriptorSet).

  check_schema.py decode <set> <message> <encoded>   decodes <encoded> as <message> with protoc
      (--descriptor_set_in), Debian's python3 protobuf module and, when installed, npm protobufjs;
      prints one JSON object {"files": [...], "protoc": text, "python": {...}, "protobufjs": {...}|null}
  check_schema.py encode <set> <message> <json> <out> writes <json> (proto field names) encoded by
      protobufjs, or by python3 protobuf when protobufjs is missing; prints the writer's name
  check_schema.py reorder <set> <out>                writes the set with every file after its imports

Any set order is accepted: the readers resolve imports by name. protobufjs comes from node/ beside
this script (installed from its lock file by scripts/setup.sh) or NODE_PATH.
"""
import json
import os
import subprocess
import sys

from google.protobuf import descriptor_pb2, json_format, message_factory

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "node", "node_modules")


def load_set(path):
    files = descriptor_pb2.FileDescriptorSet()
    with open(path, "rb") as f:
        files.ParseFromString(f.read())
    return files


def python_class(files, name):
    return message_factory.GetMessages(list(files.file))[name]


def node_env():
    env = dict(os.environ)
    env["NODE_PATH"] = os.pathsep.join(p for p in (TOOLS, env.get("NODE_PATH", "")) if p)
    return env


def have_protobufjs():
    try:
        return subprocess.run(["node", "-e", "require('protobufjs/ext/descriptor')"], env=node_env(),
                              capture_output=True).returncode == 0
    except FileNotFoundError:
        return False


NODE_COMMON = """
const fs = require('fs');
const protobuf = require('protobufjs');
const descriptor = require('protobufjs/ext/descriptor');
const [schema, name] = process.argv.slice(1, 3);
const set = descriptor.FileDescriptorSet.decode(fs.readFileSync(schema));
const type = protobuf.Root.fromDescriptor(set).resolveAll().lookupType(name);
"""

NODE_DECODE = NODE_COMMON + """
const message = type.decode(fs.readFileSync(process.argv[3]));
process.stdout.write(JSON.stringify(type.toObject(message, {longs: String, enums: Number, bytes: String})));
"""

NODE_ENCODE = NODE_COMMON + """
const object = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
fs.writeFileSync(process.argv[4], type.encode(type.fromObject(object)).finish());
"""


def decode(schema, name, encoded):
    files = load_set(schema)
    with open(encoded, "rb") as f:
        data = f.read()
    protoc = subprocess.run(["protoc", "--descriptor_set_in=" + schema, "--decode=" + name], input=data,
                            capture_output=True, check=True).stdout.decode()
    message = python_class(files, name)()
    message.ParseFromString(data)
    result = {
        "files": [f.name for f in files.file],
        "protoc": protoc,
        "python": json_format.MessageToDict(message, preserving_proto_field_name=True, use_integers_for_enums=True),
        "protobufjs": None,
    }
    if have_protobufjs():
        out = subprocess.run(["node", "-e", NODE_DECODE, schema, name, encoded], env=node_env(),
                             capture_output=True, check=True).stdout
        result["protobufjs"] = json.loads(out)
    print(json.dumps(result, sort_keys=True))


def encode(schema, name, source, out):
    if have_protobufjs():
        subprocess.run(["node", "-e", NODE_ENCODE, schema, name, source, out], env=node_env(), check=True)
        print("protobufjs")
        return
    message = python_class(load_set(schema), name)()
    with open(source) as f:
        json_format.Parse(f.read(), message)
    with open(out, "wb") as f:
        f.write(message.SerializeToString())
    print("python")


def reorder(schema, out):
    files = load_set(schema)
    by_name = {f.name: f for f in files.file}
    ordered, done = descriptor_pb2.FileDescriptorSet(), set()

    def visit(name):
        if name in done:
            return
        done.add(name)
        for dependency in by_name[name].dependency:
            visit(dependency)
        ordered.file.add().CopyFrom(by_name[name])

    for f in files.file:
        visit(f.name)
    with open(out, "wb") as f:
        f.write(ordered.SerializeToString())


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    {"decode": decode, "encode": encode, "reorder": reorder}[command](*args)
