// Writes a WAV file of music-like content (chords with changing notes, envelopes, a little noise),
// so that the encoder works as hard as on real music: make_signal OUT.wav SECONDS CHANNELS BITS.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// Writes the low bytes of v, least significant first, as WAV wants them: 44100 in 4 bytes is 44 AC
// 00 00.
void put(std::FILE *f, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        std::fputc(static_cast<int>((v >> (8 * i)) & 0xFF), f);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: make_signal OUT.wav SECONDS CHANNELS BITS\n");
        return 2;
    }
    const uint32_t rate = 44100;
    const uint64_t frames = static_cast<uint64_t>(std::atof(argv[2]) * rate);
    const int channels = std::atoi(argv[3]);
    const int bits = std::atoi(argv[4]);
    const int width = bits / 8;
    std::FILE *f = std::fopen(argv[1], "wb");
    if (!f || (bits != 8 && bits != 16) || channels < 1 || channels > 8)
        return 1;
    const uint32_t data = static_cast<uint32_t>(frames * channels * width);
    std::fwrite("RIFF", 1, 4, f);
    // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 24 for the format chunk and 8 for
    // the data header make 36.
    put(f, 36 + data, 4);
    std::fwrite("WAVEfmt ", 1, 8, f);
    put(f, 16, 4);
    put(f, 1, 2);
    put(f, static_cast<uint32_t>(channels), 2);
    put(f, rate, 4);
    put(f, rate * channels * width, 4);
    put(f, static_cast<uint32_t>(channels * width), 2);
    put(f, static_cast<uint32_t>(bits), 2);
    std::fwrite("data", 1, 4, f);
    put(f, data, 4);

    // The fixed seed gives the same notes and noise on every run, so results can be compared.
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    const double scale[] = {0, 2, 4, 5, 7, 9, 11, 12};
    double phase[4][8] = {};
    double freq[4] = {220, 277.18, 329.63, 440};
    std::vector<uint8_t> out(static_cast<size_t>(channels * width));
    const uint64_t note = rate / 4;
    for (uint64_t i = 0; i < frames; i++) {
        // A new chord every 11,025 frames, a quarter of a second. Scale step 7 in voice 1, an
        // octave up, gives 110 * 2^(19/12), about 329.6 Hz.
        if (i % note == 0)
            for (int v = 0; v < 4; v++)
                freq[v] = 110.0 * std::pow(2.0, (scale[rng() % 8] + 12.0 * (v % 3)) / 12.0);
        double t = static_cast<double>(i % note) / note;
        // Rises over the first 2% of the note to avoid a click, then decays to about 5% at its
        // end.
        double env = std::exp(-3.0 * t) * std::min(1.0, t * 50);
        for (int c = 0; c < channels; c++) {
            double s = 0;
            for (int v = 0; v < 4; v++) {
                // The phase runs on across notes, so a change of frequency causes no jump. Each
                // further channel is 0.1% sharper, which keeps the channels from being identical.
                phase[v][c] += 2 * M_PI * freq[v] * (1.0 + 0.001 * c) / rate;
                double pan = 0.5 + 0.4 * std::sin(v + c);
                s += pan * (std::sin(phase[v][c]) + 0.3 * std::sin(2 * phase[v][c]) + 0.1 * std::sin(3 * phase[v][c]));
            }
            s = 0.22 * env * s + 0.003 * noise(rng);
            // Noise can push the sum past full scale; without the clamp the conversion to integers
            // would overflow.
            s = std::max(-1.0, std::min(1.0, s));
            if (bits == 16) {
                auto v = static_cast<int16_t>(s * 32767);
                out[c * 2] = static_cast<uint8_t>(v);
                out[c * 2 + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
            } else {
                // -1 becomes 1, 0 becomes 128 and 1 becomes 255.
                out[c] = static_cast<uint8_t>(static_cast<int>(s * 127) + 128);
            }
        }
        std::fwrite(out.data(), 1, out.size(), f);
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
