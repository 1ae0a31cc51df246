// Posted by a connection whose thread is ending to the server's thread, which then takes the
// connection off its list and deletes it (not for hosts).
#ifndef aMORVELLAN2_ACPCONNECTIONDONEMESSAGE_H
#define aMORVELLAN2_ACPCONNECTIONDONEMESSAGE_H

#include "acpHTTPServer.h"
#include "acpMessage.h"

class acpConnectionDoneMessage : public acpMessage {
public:
    acpConnectionDoneMessage(acpHTTPServer& server, acpHTTPServer::connection* done);
    // A message deleted unprocessed (the server stopping) leaves the connection to the
    // server's own clean-up.
    virtual ~acpConnectionDoneMessage();

    virtual void process() override;

    acpHTTPServer& mServer;
    acpHTTPServer::connection* mConnection;
};

#endif
