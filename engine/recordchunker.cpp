#include "recordchunker.h"

#include <string.h>
#include <algorithm>

#include "textfilereader.h"

RecordChunker::RecordChunker(TextFileReader* reader, size_t chunkBytes, size_t longBodyBytes)
    : reader(reader), chunkBytes(std::max<size_t>(chunkBytes, 1)), longBodyBytes(longBodyBytes) {}

size_t RecordChunker::LastRecordStart(const char* text, size_t size) {
    // The last '>' is on the last line that begins a record, if any line does; the
    // first line is the header of the record the text begins with.
    const char* last = static_cast<const char*>(memrchr(text, '>', size));
    if (!last) return size;
    const char* lineEnd = static_cast<const char*>(memrchr(text, '\n', size_t(last - text)));
    if (!lineEnd) return size;
    return Find(text, size_t(lineEnd + 1 - text), size, '>');
}

void RecordChunker::Fill(std::vector<char>* text, size_t target) {
    text->reserve(target);
    while (text->size() < target) {
        if (reader->Available() == 0 && !reader->Refill()) return;
        const size_t n = std::min(reader->Available(), target - text->size());
        text->insert(text->end(), reader->Data(), reader->Data() + n);
        reader->Consume(n);
    }
}

RecordChunker::Chunk RecordChunker::Next(std::vector<char>* text) {
    text->assign(carry.begin(), carry.end());
    carry.clear();
    size_t target = chunkBytes;
    for (;;) {
        Fill(text, target);
        const size_t size = text->size();
        if (size < target) return size == 0 ? Chunk::None : Chunk::Records;
        const size_t cut = LastRecordStart(text->data(), size);
        if (cut < size) {
            carry.assign(text->begin() + std::ptrdiff_t(cut) + 1, text->end());
            text->resize(cut);
            return Chunk::Records;
        }
        // One record, longer than a chunk: read on until it ends, or until its body
        // is long enough to be counted as the reader passes over it.
        size_t grown = 2 * size;
        const size_t header = Find(text->data(), 0, size, '\n');
        if (header < size) {
            const size_t longRecord = header + 1 + longBodyBytes + 1;
            if (size >= longRecord) return Chunk::LongRecord;
            grown = std::min(grown, longRecord);
        }
        target = grown;
    }
}
