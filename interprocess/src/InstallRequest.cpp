#include "InstallRequest.h"

#include <cstring>

namespace Norvane::IPC::CommandLine
{

bool Split(const std::string& line, std::vector<std::string>& words, std::string& error)
{
    static const char* const kSpecial = "|&;<>()$`*?[]{}#~!";
    for (const char c : line)
    {
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
        {
            error = "control character";
            return false;
        }
    }
    std::vector<std::string> result;
    std::string word;
    bool inWord = false;
    for (std::size_t i = 0; i < line.size(); ++i)
    {
        const char c = line[i];
        if (c == ' ' || c == '\t')
        {
            if (inWord)
            {
                result.push_back(word);
                word.clear();
                inWord = false;
            }
            continue;
        }
        inWord = true;
        if (c == '\'')
        {
            const std::size_t end = line.find('\'', i + 1);
            if (end == std::string::npos)
            {
                error = "unterminated single quote";
                return false;
            }
            word.append(line, i + 1, end - i - 1);
            i = end;
        }
        else if (c == '"')
        {
            for (++i;; ++i)
            {
                if (i >= line.size())
                {
                    error = "unterminated double quote";
                    return false;
                }
                const char q = line[i];
                if (q == '"')
                {
                    break;
                }
                if (q == '$' || q == '`')
                {
                    error = std::string("special character ") + q + " in double quotes";
                    return false;
                }
                if (q == '\\' && i + 1 < line.size() && std::strchr("$`\"\\", line[i + 1]))
                {
                    word.push_back(line[++i]);
                }
                else
                {
                    word.push_back(q);
                }
            }
        }
        else if (c == '\\')
        {
            if (i + 1 >= line.size())
            {
                error = "backslash at the end";
                return false;
            }
            word.push_back(line[++i]);
        }
        else if (std::strchr(kSpecial, c) != nullptr)
        {
            error = std::string("special character ") + c;
            return false;
        }
        else
        {
            word.push_back(c);
        }
    }
    if (inWord)
    {
        result.push_back(word);
    }
    words.swap(result);
    return true;
}

}  // namespace Norvane::IPC::CommandLine
