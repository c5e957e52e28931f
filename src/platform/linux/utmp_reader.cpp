/*
 * Decodes the one record that starts at the walk's offset, after checking that the buffer still
 * holds all of it.
 */
#include "platform/linux/utmp_reader.h"

#include <string>

#include "models/errors.h"

namespace platform::utmp {

UTmpRecord UTmpRecords::iterator::operator*() const
{
    const std::size_t size = record_size(_layout);
    const std::size_t left = _buffer.size() - _offset;
    // With 384-byte records, a 1000-byte buffer yields two and throws at offset 768, where 232
    // bytes are left.
    if (left < size)
        throw RuntimeError("Incomplete login-accounting record at offset " + std::to_string(_offset) + ": " +
                           std::to_string(left) + " of " + std::to_string(size) + " bytes");
    return UTmpRecord::decode(_buffer.substr(_offset, size), _layout);
}

} // namespace platform::utmp
