// pavisectl cipher: standard input to standard output through the file cipher.
#include <filesystem>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "store/CipherKey.h"
#include "store/CipherStreams.h"
#include "store/RC6.h"
#include "tools/pavisectl/Command.h"

namespace {

// Reads all of standard input into memory and runs it through the cipher in one call, so nothing
// is written when an argument or the input is refused.
int RunCipher(const pavisectl::Args& args) {
    if (args.empty()) throw pavisectl::UsageError("encrypt or decrypt expected");
    const std::string& direction = args[0];
    if (direction != "encrypt" && direction != "decrypt")
        throw pavisectl::UsageError("unknown direction '" + direction + "'");
    // The default key text is asked for with the current directory. The loop below starts after
    // the direction word and replaces the default by --key; of several, the last one wins.
    std::string key = store::CipherKeyText(std::filesystem::current_path());
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] != "--key" || i + 1 >= args.size())
            throw pavisectl::UsageError("unexpected argument '" + args[i] + "'");
        key = args[++i];
    }

    std::cin.exceptions(std::ios::badbit);
    const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    // Enciphered text is whole blocks; the cipher has no header that could tell more.
    if (direction == "decrypt" && input.size() % store::rc6::kBlockSize != 0)
        throw std::runtime_error("standard input is not enciphered text: its " + std::to_string(input.size()) +
                                 " bytes are not whole " + std::to_string(store::rc6::kBlockSize) +
                                 "-byte cipher blocks; decrypt reads what encrypt, the program or rules load wrote");
    // Empty input gets this far in both directions, since 0 is a multiple of the block size.
    store::TRC6 cipher(key);
    const std::string output =
        direction == "encrypt" ? store::EncipherBytes(cipher, input) : store::DecipherBytes(cipher, input);
    std::cout.write(output.data(), static_cast<std::streamsize>(output.size()));
    // Flushing before the test brings a late write error, such as a full disk, into the stream
    // state; without it the command could report success for output that was cut short.
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "pavisectl cipher: cannot write to standard output\n";
        return 1;
    }
    return 0;
}

pavisectl::RegisterCommand reg("cipher", "cipher encrypt|decrypt [--key TEXT]  (standard input to standard output)",
                               RunCipher);

}  // namespace
