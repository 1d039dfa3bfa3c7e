#pragma once
// The one hierarchy of errors that the library lets reach its callers.
#include <stdexcept>
#include <string>

namespace tovu {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Database errors and the store's set-up failure ("Failed to initialize TOVU shared store at ...").
class StoreError : public Error {
public:
    using Error::Error;
};

// No connection, TLS failure, time-out: the request never produced an HTTP reply.
class TransportError : public Error {
public:
    using Error::Error;
};

// The reply passed the size cap of its request (body or headers); the transfer was ended there.
class ReplyTooLargeError : public TransportError {
public:
    using TransportError::TransportError;
};

// The per-wait limit or the overall deadline of a request passed before the reply was complete.
class TimeoutError : public TransportError {
public:
    using TransportError::TransportError;
};

// Text that should have been JSON (or JSON of the wrong shape) and is not.
class ParseError : public Error {
public:
    using Error::Error;
};

// File-system failures of operations that let them reach the caller (vault files, settings).
class FileError : public Error {
public:
    using Error::Error;
};

// The caller stopped the work (a cancellation handle was triggered); not a time-out.
class CancelledError : public Error {
public:
    using Error::Error;
};

}  // namespace tovu
