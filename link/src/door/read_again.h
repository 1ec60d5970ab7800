// Between the gate and the request handler behind it, never seen by a client: a stored item
// that is not there yet is read again after a pause (its writer may still be committing
// it), and the pause is spent in the gate, so no server worker sleeps while others wait.
//  - The gate puts kReadAttemptHeader (1 for the first attempt) right after the request
//    line of every request it passes on; the server library reports the first occurrence
//    of a header, so a client cannot set it.
//  - The handler, finding nothing while attempts remain, answers with kReadAgainStatus and
//    a kReadAgainAfterHeader giving the pause in milliseconds; the gate drops that reply,
//    waits and passes the request on again with the next attempt's number.
#pragma once

namespace read_again {

constexpr char kReadAttemptHeader[] = "Kestrova-Read-Attempt";
constexpr char kReadAgainStatus[] = "HTTP/1.1 599 Read Again\r\n";
constexpr char kReadAgainAfterHeader[] = "Read-Again-After-Ms: ";
// Reads of a missing item in all: the first and three more.
constexpr int kReads = 4;

}  // namespace read_again
