// Everything the aMorvellan2 library offers its hosts.
#ifndef aMORVELLAN2_H
#define aMORVELLAN2_H

#include "aMorvellan2Export.h"
#include "aErr.h"
#include "aIO.h"
#include "acpException.h"
// threads, mutexes and messages
#include "acpRunable.h"
#include "acpMessage.h"
#include "acpMutex.h"
#include "acpThread.h"
#include "unix_acpMutex.h"
#include "unix_acpThread.h"
#include "acpOSFactory.h"
// Pool, hash, lists, conversions; strings.
#include "aMemPool.h"
#include "acpHash.h"
#include "acpList.h"
#include "aUtil.h"
#include "acpString.h"
// Files, directories and file areas; time, ticks and host addresses.
#include "aFileArea.h"
#include "aFile.h"
#include "aDirectory.h"
#include "aIOTime.h"
#include "aIONet.h"
// Streams, stream buffers and pipes; strings read from and served as streams.
#include "aStream.h"
#include "aStreamBuffer.h"
#include "acpStringIO.h"
// File and memory streams; symbol tables.
#include "aStreamFile.h"
#include "aStreamMemory.h"
#include "aSymbolTable.h"
// The tokenizer with its preprocessor.
#include "aTokenizer.h"
// The XML reader built on it.
#include "aXML.h"
// Serial ports and USB device nodes.
#include "aStreamSerial.h"
#include "aStreamUSB.h"
// TCP streams; UDP sockets for network discovery.
#include "aStreamSocket.h"
#include "aUDPSocket.h"
// Stream filters: zlib, base64, URL escapes, secure socket; the counting stream.
#include "aStreamZLib.h"
#include "aStreamBase64.h"
#include "aStreamURL.h"
#include "aStreamSSL.h"
#include "acpCounterStream.h"
// Settings files and arguments, the settings class; the device stream from settings.
#include "aSettingFile.h"
#include "aSettings.h"
#include "aStreamSettings.h"
// Line editor; the platform's autorelease pool.
#include "acpCommandLine.h"
#include "unix_acpCommandLine.h"
#include "macx_acpCocoaMemPool.h"
// Command shell.
#include "acpShell.h"
#include "aShell.h"
// Device link: packets, the packet message object, the link function layer.
#include "aPacket.h"
#include "acpPacket.h"
#include "aVosk.h"
// device connection and its link thread
#include "acpVosk.h"
// byte-code operand lengths and big-endian values in packets
#include "aZevaru.h"
// HTTP server: the request parser and MIME table, the server and its connections
#include "aHTTPRequest.h"
#include "acpHTTPServer.h"
// link facade, modules and their entities
#include "aLink.h"
#include "aModule.h"
#include "aEntityClass.h"
// HTTP client and the typed data blocks of its bodies
#include "acpTypedData.h"
#include "acpHTTPRequest.h"
// form data: multipart and URL-encoded request bodies
#include "acpFormData.h"
// plain TCP servers
#include "acpIP4SocketServer.h"

#endif
