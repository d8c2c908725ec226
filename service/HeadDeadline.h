#pragma once
// The deadline of a whole request. The idle time-out counts from a
// connection's last bytes, so a peer that sends one header line, or one
// body byte, now and then would hold its connection (and the server's slot
// for it) for ever. Every connection therefore has kRequestHeadSeconds from
// its start, and again from the end of each request it carried, to deliver
// a complete request, head and body (TLS handshake included); a connection
// past its deadline is shut down and the library closes it. The time the
// service then takes for the answer (a PIN dialog) does not count.
//
// One watcher thread serves all servers. The servers pass
// headDeadlineNotify as their connection notification; the front reports
// each complete head, each complete request and each finished request.
#include <microhttpd.h>

namespace brix::service {

inline constexpr unsigned kRequestHeadSeconds = 30;

// MHD_OPTION_NOTIFY_CONNECTION: arms the deadline of a new connection and
// forgets a closed one.
void headDeadlineNotify(void* cls, MHD_Connection* connection, void** socketContext,
                        MHD_ConnectionNotificationCode code);
// The connection's request head is complete: its body has what is left of
// the deadline.
void headArrived(MHD_Connection* connection);
// The connection's request is complete, body included: no deadline until
// its request ends.
void requestArrived(MHD_Connection* connection);
// The connection's request ended: the next head has its own deadline.
void requestEnded(MHD_Connection* connection);
// Stops the watcher (after every server is stopped).
void stopHeadDeadlines();

}  // namespace brix::service
