// Writes the try-it sample: genomes.fa (four reference genomes of distinct base
// composition) and reads.fa (150-base reads sampled from them on both strands with
// about 1% substitutions, plus a few from a fifth genome that is not a reference).
// Integer arithmetic and a generator of our own only, so every machine writes the
// same bytes.
//
//   gen_sample OUTDIR
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// splitmix64
class Rng {
public:
    explicit Rng(uint64_t seed) : state(seed) {}
    uint64_t Next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform enough in [0, n) for n far below 2^32.
    uint32_t Below(uint32_t n) { return uint32_t((Next() >> 32) % n); }

private:
    uint64_t state;
};

const char kBases[4] = {'A', 'C', 'G', 'T'};
const int kOrder = 3;  // Markov context length: gives each genome its own word profile
const int kContexts = 1 << (2 * kOrder);

struct Genome {
    const char* name;
    int length;
    int gcPercent;
    uint64_t seed;
    bool reference;  // false: its reads stand for organisms the database lacks
    int reads;
};

const Genome kGenomes[] = {
    {"Genome A", 120000, 32, 11, true, 2000},
    {"Genome B", 90000, 45, 22, true, 2000},
    {"Genome C", 150000, 56, 33, true, 2000},
    {"Genome D", 70000, 67, 44, true, 2000},
    {"Genome X (not in the reference)", 60000, 50, 55, false, 400},
};
const int kReadLength = 150;
const int kErrorsPerThousand = 10;
const int kLineWidth = 80;

std::string MakeGenome(const Genome& g) {
    Rng rng(g.seed);
    // Per context, integer weights: the GC share times a random factor 1..8.
    std::vector<uint32_t> weights(kContexts * 4);
    for (int c = 0; c < kContexts; ++c) {
        for (int b = 0; b < 4; ++b) {
            const bool gc = kBases[b] == 'C' || kBases[b] == 'G';
            const uint32_t share = gc ? g.gcPercent : 100 - g.gcPercent;
            weights[c * 4 + b] = share * (1 + rng.Below(8));
        }
    }
    std::string seq;
    seq.reserve(g.length);
    int context = int(rng.Below(kContexts));
    for (int i = 0; i < g.length; ++i) {
        const uint32_t* w = &weights[context * 4];
        uint32_t pick = rng.Below(w[0] + w[1] + w[2] + w[3]);
        int b = 0;
        while (pick >= w[b]) pick -= w[b++];
        seq.push_back(kBases[b]);
        context = ((context << 2) | b) & (kContexts - 1);
    }
    return seq;
}

char Complement(char b) {
    switch (b) {
        case 'A': return 'T';
        case 'C': return 'G';
        case 'G': return 'C';
        default: return 'A';
    }
}

// Writes to NAME.tmp and renames, so an interrupted build leaves no half file behind.
class Output {
public:
    explicit Output(std::string name) : final(std::move(name)), temp(final + ".tmp") {
        file = std::fopen(temp.c_str(), "wb");
        if (!file) Fail(temp);
    }
    void Line(const std::string& text) {
        if (std::fputs(text.c_str(), file) < 0 || std::fputc('\n', file) < 0) Fail(temp);
    }
    void Finish() {
        if (std::fclose(file) != 0) Fail(temp);
        if (std::rename(temp.c_str(), final.c_str()) != 0) Fail(final);
    }

private:
    [[noreturn]] static void Fail(const std::string& name) {
        std::perror(name.c_str());
        std::exit(1);
    }
    std::string final, temp;
    FILE* file;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gen_sample OUTDIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::vector<std::string> seqs;
    for (const Genome& g : kGenomes) seqs.push_back(MakeGenome(g));

    Output genomes(dir + "/genomes.fa");
    for (size_t i = 0; i < seqs.size(); ++i) {
        if (!kGenomes[i].reference) continue;
        genomes.Line(std::string(">") + kGenomes[i].name);
        for (int p = 0; p < kGenomes[i].length; p += kLineWidth) genomes.Line(seqs[i].substr(p, kLineWidth));
    }
    genomes.Finish();

    // Which genome each read comes from, shuffled so the genomes interleave.
    std::vector<int> origin;
    for (size_t i = 0; i < seqs.size(); ++i) origin.insert(origin.end(), kGenomes[i].reads, int(i));
    Rng rng(2024);
    for (size_t i = origin.size(); i > 1; --i) std::swap(origin[i - 1], origin[rng.Below(uint32_t(i))]);

    Output reads(dir + "/reads.fa");
    char header[160];
    for (size_t r = 0; r < origin.size(); ++r) {
        const Genome& g = kGenomes[origin[r]];
        const int start = int(rng.Below(uint32_t(g.length - kReadLength + 1)));
        const bool reverse = rng.Below(2) == 1;
        std::string read = seqs[origin[r]].substr(start, kReadLength);
        if (reverse) {
            std::string rc(read.rbegin(), read.rend());
            for (char& b : rc) b = Complement(b);
            read = rc;
        }
        for (char& b : read) {
            if (rng.Below(1000) < kErrorsPerThousand) {
                const int other = (int(std::string("ACGT").find(b)) + 1 + int(rng.Below(3))) % 4;
                b = kBases[other];
            }
        }
        std::snprintf(header, sizeof header, ">read_%04zu from %s, bases %d-%d, %s strand", r + 1, g.name,
                      start + 1, start + kReadLength, reverse ? "reverse" : "forward");
        reads.Line(header);
        reads.Line(read);
    }
    reads.Finish();
    return 0;
}
