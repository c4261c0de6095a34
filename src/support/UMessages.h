// The numbers and priorities of the messages the server posts to itself.
//
// Every platform event (a socket event, a timer tick, a signal) and every escaped error reaches
// the server as one of these messages, delivered by UMessageQueue::DeliverOne. Higher
// priorities are delivered first; among equal priorities, the earliest posted first.
#pragma once

#include <cstdint>

enum : uint32_t {
    msgError = 1,    // data: an SError (see UMessageQueue::ErrorFromMessage)
    msgTimer = 2,    // object: the UTimer; no data
    msgQuit = 3,     // the application is asked to quit
    msgCommand = 8,  // a key command from the keyboard
    msgSignal = 20,  // data: the signal number as an int32_t (SIGTERM, SIGINT, SIGHUP)
    msgOpenDocuments = 33,
    msgWorkDone = 40,  // object: the finished job of a CWorkerPool (delivered to the pool)

    // Transport events (object: the UTransport, or the connection that wraps it). 100 is
    // also posted with no object to ask the application for a processing pass.
    msgDataArrived = 100,        // bytes can be read on a connected stream
    msgDataSent = 102,           // after NotifyWhenSent: the send queue holds at most one buffer
    msgConnectionClosed = 103,   // the peer closed the connection (IsConnected is already no)
    msgConnectionRequest = 104,  // a listening socket has a connection to accept
};

// Priorities in use.
enum : int16_t {
    kPriorityError = 10,   // msgError, msgCommand, msgSignal
    kPriorityNetwork = 0,  // the transport events
    kPriorityTimer = -20,  // msgTimer
};
