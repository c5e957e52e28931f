#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "platform/linux/utmp_record.h"

namespace platform::utmp {

// The records of a buffer, decoded one at a time as the walk reaches them: one at offset 0, then
// one at each multiple of the record size while the offset is inside the buffer. Reaching an
// incomplete last record throws RuntimeError; the records before it have been handed out.
// The buffer must outlive the walk.
class UTmpRecords {
public:
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = UTmpRecord;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = UTmpRecord;

        iterator() = default;
        iterator(std::string_view buffer, UTmpLayout layout, std::size_t offset)
            : _buffer(buffer), _layout(layout), _offset(offset)
        {
        }

        UTmpRecord operator*() const;
        iterator& operator++()
        {
            _offset += record_size(_layout);
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(std::default_sentinel_t) const { return _offset >= _buffer.size(); }

    private:
        std::string_view _buffer;
        UTmpLayout _layout = UTmpLayout::STANDARD;
        std::size_t _offset = 0;
    };

    UTmpRecords(std::string_view buffer, UTmpLayout layout) : _buffer(buffer), _layout(layout) {}

    iterator begin() const { return {_buffer, _layout, 0}; }
    std::default_sentinel_t end() const { return {}; }

private:
    std::string_view _buffer;
    UTmpLayout _layout;
};

inline UTmpRecords read(std::string_view buffer, UTmpLayout layout = host_layout())
{
    return {buffer, layout};
}

} // namespace platform::utmp
