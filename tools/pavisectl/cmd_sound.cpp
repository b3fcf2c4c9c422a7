// `pavisectl sound FILE`: writes the program's alert tone, a short rising
// two-note chime, as a 16-bit mono PCM WAV file.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "tools/pavisectl/Command.h"

namespace {

constexpr std::uint32_t kSampleRate = 22050;

struct Note {
    double frequency;  // 0 for a pause
    double seconds;
};

// Each note fades in and out over a few milliseconds so that it starts and
// stops without a click.
void AppendNote(std::vector<std::int16_t>& samples, const Note& note) {
    const auto count = static_cast<std::size_t>(note.seconds * kSampleRate);
    const double fade = 0.005 * kSampleRate;
    for (std::size_t i = 0; i < count; ++i) {
        const double edge = std::min({1.0, double(i) / fade, double(count - 1 - i) / fade});
        const double wave = std::sin(2 * std::numbers::pi * note.frequency * double(i) / kSampleRate);
        samples.push_back(static_cast<std::int16_t>(wave * edge * 0.6 * 32767));
    }
}

void PutLe(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += char((value >> (8 * i)) & 0xFF);
}

std::string AlertWav() {
    std::vector<std::int16_t> samples;
    for (const Note& n : {Note{880, 0.12}, Note{0, 0.04}, Note{1320, 0.18}}) AppendNote(samples, n);
    const auto dataSize = static_cast<std::uint32_t>(samples.size() * 2);
    std::string wav = "RIFF";
    PutLe(wav, 36 + dataSize, 4);
    wav += "WAVEfmt ";
    PutLe(wav, 16, 4);  // size of the format chunk
    PutLe(wav, 1, 2);   // PCM
    PutLe(wav, 1, 2);   // mono
    PutLe(wav, kSampleRate, 4);
    PutLe(wav, kSampleRate * 2, 4);  // bytes per second
    PutLe(wav, 2, 2);                // bytes per sample frame
    PutLe(wav, 16, 2);               // bits per sample
    wav += "data";
    PutLe(wav, dataSize, 4);
    for (auto s : samples) PutLe(wav, static_cast<std::uint16_t>(s), 2);
    return wav;
}

int Sound(const pavisectl::Args& args) {
    if (args.size() != 1) throw pavisectl::UsageError("expected one output file");
    std::ofstream out(args[0], std::ios::binary | std::ios::trunc);
    const auto wav = AlertWav();
    out.write(wav.data(), static_cast<std::streamsize>(wav.size()));
    if (!out.flush()) throw std::runtime_error(args[0] + ": cannot be written");
    return 0;
}

pavisectl::RegisterCommand reg("sound", "sound FILE   (write the alert tone as a PCM WAV file)", Sound);

}  // namespace
