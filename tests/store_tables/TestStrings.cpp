/*
 * Gives fixed texts for two ids and an empty string otherwise.
 */
#include "TestStrings.h"

std::string LoadStr(int id) {
    switch (id) {
        case 30101: return "该规则已经被修改，是否保存？";
        case 50001: return "端口数值必须在 1 到 65535 之间 ";
        default: return {};
    }
}
