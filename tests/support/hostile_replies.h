#pragma once
// getNote replies built to be expensive, as stream faults of the fake
// service: the service could send them, nothing but a fault would. Each is
// made as it is sent, so a test or benchmark holds none of it. Each note has
// the guid given, a title and the notebook given; those with a content field
// are whole notes as the sync client takes them.

#include <cstdint>
#include <string>

#include "tests/support/fake_service.h"

namespace testsupport::hostile {

// A reply that never ends: a note whose content announces 2 GiB less a byte
// and keeps coming, without a Content-Length.
Fault endless_note(const std::string& guid, const std::string& notebook_guid = "notebook");
// A well-formed note whose content is `bytes` long (sent with its length).
Fault note_with_content(const std::string& guid, std::uint64_t bytes,
                        const std::string& notebook_guid = "notebook");
// A well-formed note with `count` empty resources (one byte each on the wire).
Fault note_with_empty_resources(const std::string& guid, std::uint32_t count,
                                const std::string& notebook_guid = "notebook");
// A well-formed note with a field no record declares (id 99), `bytes` long.
Fault note_with_unknown_field(const std::string& guid, std::uint64_t bytes,
                              const std::string& notebook_guid = "notebook");
// A well-formed note whose content is `bytes` long, sent at
// `bytes_per_second`.
Fault trickled_note(const std::string& guid, std::uint64_t bytes, std::size_t bytes_per_second,
                    const std::string& notebook_guid = "notebook");

}  // namespace testsupport::hostile
