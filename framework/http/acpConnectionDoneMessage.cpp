/*
 * Holds a server and one of its connections, and on processing hands that connection to
 * removeConnection; the message itself never frees it.
 */
#include "acpConnectionDoneMessage.h"

acpConnectionDoneMessage::acpConnectionDoneMessage(acpHTTPServer& server, acpHTTPServer::connection* done)
    : mServer(server), mConnection(done)
{
}

acpConnectionDoneMessage::~acpConnectionDoneMessage() = default;

void acpConnectionDoneMessage::process()
{
    mServer.removeConnection(mConnection);
}
