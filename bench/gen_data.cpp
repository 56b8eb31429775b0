// Deterministic benchmark data: reference genomes of distinct composition and
// fragments sampled from them. Same seed and scale give the same bytes everywhere:
// our own generator and integer thresholds, no std:: distributions.
//
//   gen_data reference OUT.fa --items N --min-bp A --max-bp B --width W --seed S
//   gen_data fragments OUT.fa --ref REF.fa --count N --length L --width W --seed S
//        [--error-rate R] [--max-bytes M]   (M: stop once the file reaches M bytes)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

__extension__ typedef unsigned __int128 U128;

// xoshiro256**, seeded through splitmix64.
class Rng {
public:
    // Each of the four state words takes one splitmix64 step: the seed advances by a fixed
    // increment and is then mixed, so nearby seeds give unrelated states.
    explicit Rng(uint64_t seed) {
        for (uint64_t& v : s) {
            seed += 0x9E3779B97F4A7C15ull;
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            v = z ^ (z >> 31);
        }
    }
    uint64_t Next() {
        // The output scrambles s[1] before the state update; the state words are then mixed with
        // xor, a shift and a rotation.
        const uint64_t result = Rotl(s[1] * 5, 7) * 9;
        const uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = Rotl(s[3], 45);
        return result;
    }
    // Uniform in [0, n), n > 0 (multiply-shift; bias below 2^-32 for our sizes).
    uint64_t Below(uint64_t n) { return uint64_t(U128(Next()) * n >> 64); }

private:
    static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t s[4];
};

// Index 0..3 is also the two-bit base code used in the Markov contexts.
const char kBases[4] = {'A', 'C', 'G', 'T'};

std::string Arg(int argc, char** argv, const char* name, const char* fallback) {
    // Scans each word from argv[2] on and returns the one after the first match. A name given as
    // the last word, with no value after it, is not found. Values are not checked, so atol turns a
    // non-number into 0.
    for (int i = 2; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    }
    if (!fallback) {
        std::fprintf(stderr, "gen_data: missing %s\n", name);
        std::exit(2);
    }
    return fallback;
}

// Buffered writer of FASTA bodies wrapped at a fixed width.
class FastaOut {
public:
    explicit FastaOut(const std::string& name) : file(std::fopen(name.c_str(), "wb")) {
        if (!file) {
            std::perror(name.c_str());
            std::exit(1);
        }
        // Full buffering with a 4 MiB buffer keeps the single-character writes cheap.
        std::setvbuf(file, nullptr, _IOFBF, 1 << 22);
    }
    ~FastaOut() {
        // fclose flushes the buffer, so a failed write may first show up here; the program then
        // exits with 1.
        if (std::fclose(file) != 0) {
            std::perror("gen_data: close");
            std::exit(1);
        }
    }
    void Header(const char* text) {
        // Counts the '>' and the newline around the text, so Bytes() equals the size of the file
        // written so far.
        bytes += 2 + (long long)std::strlen(text);
        std::fputc('>', file);
        std::fputs(text, file);
        std::fputc('\n', file);
    }
    void Body(const char* bases, size_t n, size_t width) {
        // For example, n 150 and width 60 write lines of 60, 60 and 30 bases, 153 bytes with
        // newlines. width must be above zero for i to advance.
        for (size_t i = 0; i < n; i += width) {
            const size_t m = n - i < width ? n - i : width;
            std::fwrite(bases + i, 1, m, file);
            std::fputc('\n', file);
            bytes += (long long)(m) + 1;
        }
    }
    long long Bytes() const { return bytes; }

private:
    FILE* file;
    long long bytes = 0;
};

// Order-3 Markov chain: per context of three bases, cumulative 32-bit thresholds
// for the next base. Each genome draws its own table and a GC bias, so their 7-mer
// profiles differ clearly while staying realistic (no base is ever impossible).
struct MarkovTable {
    // 64 rows, one per three-base context (4^3). The three thresholds split the 32-bit range into
    // four parts; the fourth base takes whatever lies above the last threshold.
    uint32_t cumulative[64][3];
};

MarkovTable DrawTable(Rng* rng) {
    MarkovTable table;
    // gc lies in [0.3, 0.7) in steps of 0.001. C and G (codes 1 and 2) take gc as their share; A
    // and T take 1 - gc.
    const double gc = 0.3 + 0.4 * double(rng->Below(1000)) / 1000.0;
    for (int context = 0; context < 64; ++context) {
        double weights[4];
        double total = 0.0;
        for (int b = 0; b < 4; ++b) {
            const double composition = (b == 1 || b == 2) ? gc : 1.0 - gc;
            // Weights between 0.2 and 2.2 times the composition share.
            weights[b] = composition * (0.2 + 2.0 * double(rng->Below(1 << 20)) / (1 << 20));
            total += weights[b];
        }
        double running = 0.0;
        for (int b = 0; b < 3; ++b) {
            running += weights[b] / total;
            // For example, normalized weights 0.2, 0.3, 0.3, 0.2 give thresholds near 0.2, 0.5 and
            // 0.8 of the 32-bit range.
            table.cumulative[context][b] = uint32_t(running * 4294967295.0);
        }
    }
    return table;
}

int Reference(int argc, char** argv) {
    const std::string out = argv[2];
    const long items = std::atol(Arg(argc, argv, "--items", nullptr).c_str());
    const long minBp = std::atol(Arg(argc, argv, "--min-bp", "1000000").c_str());
    const long maxBp = std::atol(Arg(argc, argv, "--max-bp", "5000000").c_str());
    const size_t width = size_t(std::atol(Arg(argc, argv, "--width", "60").c_str()));
    const uint64_t seed = std::strtoull(Arg(argc, argv, "--seed", "1").c_str(), nullptr, 10);

    FastaOut fasta(out);
    std::vector<char> bases;
    long long total = 0;
    for (long g = 0; g < items; ++g) {
        // Each genome's generator depends only on the seed and the genome's index, so genome g is
        // the same whatever --items says.
        Rng rng(seed * 1000003ull + uint64_t(g));
        const MarkovTable table = DrawTable(&rng);
        // Length is uniform over minBp..maxBp inclusive, which needs maxBp to be no lower than
        // minBp.
        const long length = minBp + long(rng.Below(uint64_t(maxBp - minBp + 1)));
        bases.resize(size_t(length));
        uint32_t context = uint32_t(rng.Below(64));
        for (long i = 0; i < length; ++i) {
            const uint32_t r = uint32_t(rng.Next() >> 32);
            const uint32_t* c = table.cumulative[context];
            // b counts the thresholds that r reaches: r between c[0] and c[1] gives 1, which is C.
            const uint32_t b = uint32_t(r >= c[0]) + uint32_t(r >= c[1]) + uint32_t(r >= c[2]);
            bases[size_t(i)] = kBases[b];
            // Shifting in the new base and keeping six bits holds the last three bases as the next
            // context.
            context = ((context << 2) | b) & 63;
        }
        char header[96];
        // ReadReference later keeps only the part before the first space as the genome's name.
        std::snprintf(header, sizeof header, "genome_%04ld synthetic order-3 chain, %ld bp", g,
                      length);
        fasta.Header(header);
        fasta.Body(bases.data(), bases.size(), width);
        total += length;
    }
    std::printf("%s: %ld genomes, %lld bp\n", out.c_str(), items, total);
    return 0;
}

struct Genome {
    std::string name;
    std::string bases;
};

std::vector<Genome> ReadReference(const std::string& name) {
    FILE* file = std::fopen(name.c_str(), "rb");
    if (!file) {
        std::perror(name.c_str());
        std::exit(1);
    }
    std::vector<Genome> genomes;
    std::vector<char> line(1 << 16);
    // A line longer than the buffer arrives in pieces. The later pieces do not start with '>', so
    // they are appended to the current body; sequence lines before the first header are dropped.
    while (std::fgets(line.data(), int(line.size()), file)) {
        size_t n = std::strlen(line.data());
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
        if (line[0] == '>') {
            const char* h = line.data() + 1;
            const char* space = static_cast<const char*>(std::memchr(h, ' ', n - 1));
            genomes.push_back({std::string(h, space ? size_t(space - h) : n - 1), {}});
        } else if (!genomes.empty()) {
            genomes.back().bases.append(line.data(), n);
        }
    }
    std::fclose(file);
    return genomes;
}

int Fragments(int argc, char** argv) {
    const std::string out = argv[2];
    const std::vector<Genome> genomes = ReadReference(Arg(argc, argv, "--ref", nullptr));
    const long count = std::atol(Arg(argc, argv, "--count", "1000000").c_str());
    const size_t length = size_t(std::atol(Arg(argc, argv, "--length", "150").c_str()));
    const size_t width = size_t(std::atol(Arg(argc, argv, "--width", "1000000").c_str()));
    const uint64_t seed = std::strtoull(Arg(argc, argv, "--seed", "7").c_str(), nullptr, 10);
    const double errorRate = std::atof(Arg(argc, argv, "--error-rate", "0.01").c_str());
    const long maxBytes = std::atol(Arg(argc, argv, "--max-bytes", "0").c_str());
    if (genomes.empty()) {
        std::fprintf(stderr, "gen_data: empty reference\n");
        return 1;
    }
    // Sample genomes by length, as reads of a mixed sample would be.
    std::vector<uint64_t> ends;
    uint64_t total = 0;
    // ends[i] is the number of start positions in genomes 0..i, each genome offering size - length
    // + 1. For example, sizes 1000 and 500 with length 150 give 851 and 1202, and at = 900 picks
    // genome 1 at start 49.
    for (const Genome& g : genomes) ends.push_back(total += g.bases.size() - length + 1);

    // A draw of Next() falls below this threshold with probability about errorRate, which gives
    // each base that chance of a substitution.
    const uint64_t errorThreshold = uint64_t(errorRate * 18446744073709551615.0);
    Rng rng(seed);
    FastaOut fasta(out);
    std::string fragment(length, 'N');
    long written = 0;
    for (;; ++written) {
        // With --max-bytes above zero, the byte count alone ends the loop and --count is ignored.
        // The check runs before each record, so the file can pass M by up to one record.
        if (maxBytes > 0 ? fasta.Bytes() >= maxBytes : written >= count) break;
        const uint64_t at = rng.Below(total);
        size_t g = 0;
        while (ends[g] <= at) ++g;
        const uint64_t start = at - (g == 0 ? 0 : ends[g - 1]);
        // The top bit picks the strand with even odds.
        const bool reverse = (rng.Next() >> 63) != 0;
        const char* src = genomes[g].bases.data() + start;
        for (size_t i = 0; i < length; ++i) {
            char b = reverse ? src[length - 1 - i] : src[i];
            // Complements the window read backwards; T and any other letter become A.
            if (reverse) b = b == 'A' ? 'T' : b == 'C' ? 'G' : b == 'G' ? 'C' : 'A';
            if (rng.Next() < errorThreshold) {
                // A substitution: one of the three other bases.
                const int from = b == 'A' ? 0 : b == 'C' ? 1 : b == 'G' ? 2 : 3;
                // Adding 1 to 3 modulo 4 never gives back the original code: from 3 (T) with a
                // draw of 0 gives A.
                b = kBases[(from + 1 + int(rng.Below(3))) & 3];
            }
            fragment[i] = b;
        }
        char header[128];
        std::snprintf(header, sizeof header, "read_%08ld %s:%llu%c", written,
                      genomes[g].name.c_str(), (unsigned long long)start, reverse ? '-' : '+');
        fasta.Header(header);
        fasta.Body(fragment.data(), length, width);
    }
    std::printf("%s: %ld fragments of %zu bases from %zu genomes\n", out.c_str(), written, length,
                genomes.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The mode word is argv[1] and the output path is argv[2], which the generators read directly.
    if (argc >= 3 && std::strcmp(argv[1], "reference") == 0) return Reference(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], "fragments") == 0) return Fragments(argc, argv);
    std::fprintf(stderr,
                 "usage: gen_data reference OUT --items N [--min-bp A --max-bp B --width W "
                 "--seed S]\n"
                 "       gen_data fragments OUT --ref REF [--count N --length L --width W "
                 "--seed S --error-rate R --max-bytes M]\n");
    return 2;
}
