#ifndef RECORDCHUNKER_H
#define RECORDCHUNKER_H

#include <cstring>
#include <vector>

#include "textfilereader.h"
#include "wordcounter.h"

// Cuts the text of a FASTA file into chunks that each begin where a record begins,
// so that chunks can be split into records apart from one another, on any thread.
//
// Records are what reading header line after body up to the next '>' makes of the
// text: the first '>' of every line begins a record (a body line ends there; after a
// header line the body is empty), provided a byte follows it; any later '>' of the
// line belongs to that record's header. A chunk ends just before such a '>', which
// it drops. The reader stands just after the file's first '>' when chunking begins.
class RecordChunker {
public:
    enum class Chunk {
        None,        // nothing is left
        Records,     // one or more whole records
        LongRecord,  // the header line and the start of a body of over longBodyBytes
                     // bytes, the rest of it still in the file: see ReadLongBody
    };

    RecordChunker(TextFileReader* reader, size_t chunkBytes, size_t longBodyBytes);

    // Replaces `text` by the next chunk. A read error ends the chunk early, as the
    // end of the file does; the reader tells which it was.
    Chunk Next(std::vector<char>* text);

    // After a LongRecord: hands its body to piece(const char*, size_t), the start
    // held in `text`, then the rest read up to the '>' that ends it, a buffered run at
    // a time; leaves the header alone in `text`.
    template <typename Piece>
    void ReadLongBody(std::vector<char>* text, Piece&& piece) {
        const size_t headerEnd = Find(text->data(), 0, text->size(), '\n');
        piece(text->data() + headerEnd + 1, text->size() - headerEnd - 1);
        reader->ScanTo('>', piece);
        text->resize(headerEnd);
    }

    // Calls record(header, headerEnd, body, bodyEnd), offsets into `text`, for every
    // record of a chunk of Records.
    template <typename Record>
    static void ForEachRecord(const char* text, size_t size, Record&& record) {
        size_t at = 0;
        while (at < size) {
            const size_t headerEnd = Find(text, at, size, '\n');
            const size_t body = headerEnd < size ? headerEnd + 1 : size;
            const size_t bodyEnd = Find(text, body, size, '>');
            record(at, headerEnd, body, bodyEnd);
            at = bodyEnd < size ? bodyEnd + 1 : size;  // a '>' at the very end begins none
        }
    }

    // Reads the remaining records one after another on this thread, the way a bin
    // job cuts and splits them: counts each one's body with `counter`, then calls
    // record(header, headerSize).
    template <typename Record>
    void CountRecords(std::vector<char>* text, WordCounter* counter, int k, Record&& record) {
        for (Chunk chunk; (chunk = Next(text)) != Chunk::None;) {
            if (chunk == Chunk::LongRecord) {
                counter->Begin(k);
                ReadLongBody(text, [counter](const char* p, size_t n) { counter->Add(p, n); });
                record(text->data(), text->size());
                continue;
            }
            const char* t = text->data();
            ForEachRecord(t, text->size(),
                          [&](size_t header, size_t headerEnd, size_t body, size_t bodyEnd) {
                              counter->Begin(k);
                              counter->Add(t + body, bodyEnd - body);
                              record(t + header, headerEnd - header);
                          });
        }
    }

    // Where the last record of `text` that a chunk could end before begins: the
    // offset of its '>', or `size` when the text holds no such '>'.
    static size_t LastRecordStart(const char* text, size_t size);

private:
    // The offset of the first `c` in [from, size), or `size`.
    static size_t Find(const char* text, size_t from, size_t size, char c) {
        const void* hit = std::memchr(text + from, c, size - from);
        return hit ? size_t(static_cast<const char*>(hit) - text) : size;
    }
    void Fill(std::vector<char>* text, size_t target);

    TextFileReader* reader;
    const size_t chunkBytes;
    const size_t longBodyBytes;
    std::vector<char> carry;  // the start of the next chunk, read with the last one
};

#endif
