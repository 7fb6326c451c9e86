#!/usr/bin/env python3
"""Sends one IPP printer operation with HTTP Basic credentials (ipptool
asks for a password on a terminal only) and prints the HTTP status and
the IPP status code, e.g. "200 0x0000".

    send_ipp.py URL PRINTER-URI OPERATION USER:PASSWORD

URL is http://... or https://... (the certificate is not checked: the
printer application's own is self-signed); OPERATION is Pause-Printer or
Resume-Printer.
"""
import base64
import http.client
import ssl
import struct
import sys
import urllib.parse

OPERATIONS = {"Pause-Printer": 0x0010, "Resume-Printer": 0x0011}


def attribute(tag, name, value):
    name_b, value_b = name.encode(), value.encode()
    return struct.pack(">BH", tag, len(name_b)) + name_b + struct.pack(">H", len(value_b)) + value_b


def request(operation, printer_uri):
    body = struct.pack(">BBHI", 2, 0, OPERATIONS[operation], 1)
    body += b"\x01"  # operation-attributes-tag
    body += attribute(0x47, "attributes-charset", "utf-8")
    body += attribute(0x48, "attributes-natural-language", "en")
    body += attribute(0x45, "printer-uri", printer_uri)
    body += attribute(0x42, "requesting-user-name", "zz-admin-test")
    return body + b"\x03"  # end-of-attributes-tag


def main():
    url, printer_uri, operation, credentials = sys.argv[1:5]
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == "https":
        connection = http.client.HTTPSConnection(parts.netloc, timeout=20, context=ssl._create_unverified_context())
    else:
        connection = http.client.HTTPConnection(parts.netloc, timeout=20)
    headers = {
        "Content-Type": "application/ipp",
        "Authorization": "Basic " + base64.b64encode(credentials.encode()).decode(),
    }
    connection.request("POST", parts.path, request(operation, printer_uri), headers)
    response = connection.getresponse()
    data = response.read()
    status = "0x%04x" % struct.unpack(">H", data[2:4])[0] if response.status == 200 and len(data) >= 4 else "-"
    print(response.status, status)


if __name__ == "__main__":
    main()
