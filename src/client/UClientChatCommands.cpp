// The commands about people: who is on, chat, private messages, listening, broadcasts.
#include <deque>
#include <map>

#include "client/CClientError.h"
#include "client/UClientCommands.h"
#include "client/UClientWire.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactionTypes.h"

namespace {

using UClientWire::FromWire;
using UClientWire::JsonString;
using UClientWire::ToWire;

// One blank goes between words, so {"hello", "all"} gives "hello all". It is added only once the
// text holds something, so an empty first word leaves no leading blank.
std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

// A chat line as the server formats it starts with a carriage return and may hold several
// lines, each with the speaker's prefix (the nickname right-aligned in 13 columns); shown
// without the leading line break and without the alignment.
std::string ChatText(const std::string& wire) {
    // The steps below look for '\n' and not for a carriage return, so the conversion has to come
    // first.
    std::string text = FromWire(wire);
    while (!text.empty() && text.front() == '\n') text.erase(0, 1);
    std::string out;
    size_t pos = 0;
    // The bound includes text.size(), so the last line is taken although no break follows it; pos
    // then moves past the end, which stops the loop. "Bob: hi\n     Bob: bye" comes out as "Bob:
    // hi\nBob: bye".
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        // A line of blanks has no first other character: the search gives npos, and the line's
        // whole length is erased instead.
        line.erase(0, line.find_first_not_of(' ') == std::string::npos
                          ? line.size()
                          : line.find_first_not_of(' '));
        out += (pos == 0 ? "" : "\n") + line;
        pos = end + 1;
    }
    return out;
}

// Flags 3 gives "admin,away" and 1 gives "away"; 0, or a value with neither bit such as 4, gives
// "-", which keeps the column filled in the rows of Who.
std::string FlagsText(uint16_t flags) {
    std::string text;
    if (flags & 2) text = "admin";
    if (flags & 1) text += text.empty() ? "away" : ",away";
    return text.empty() ? "-" : text;
}

void Who(SCommandContext& c) {
    for (const UClientWire::SUserEntry& u : c.session.Users()) {
        std::string nick = FromWire(u.nick);
        if (c.options.json) {
            // JSON carries the raw flags besides the two decoded bits, so a script can also test
            // bits that FlagsText leaves out.
            c.Print("{\"id\":" + std::to_string(u.id) + ",\"icon\":" + std::to_string(u.icon) +
                    ",\"flags\":" + std::to_string(u.flags) +
                    ",\"admin\":" + ((u.flags & 2) ? "true" : "false") + ",\"away\":" +
                    ((u.flags & 1) ? "true" : "false") + ",\"nick\":" + JsonString(nick) + "}");
        } else {
            char head[48];
            // "admin,away" fills the 10 columns exactly. The nickname is added outside this
            // buffer, so snprintf cannot cut it whatever its length.
            std::snprintf(head, sizeof head, "%5u  %-10s ", u.id, FlagsText(u.flags).c_str());
            c.Print(head + nick);
        }
    }
}

// After requests that get no reply: the user-list round trip shows that the server has
// handled them, and brings any refusal it sent as a server message.
void CheckChatRefusal(SCommandContext& c) {
    c.session.Sync();
    auto& notices = c.session.Connection().Notices();
    for (const STransaction& t : notices) {
        if (t.type != txServerMessage) continue;
        UFieldData f(t.data);
        // A refusal is told from other server messages by chat option 1 and the absence of a user
        // id; one with an id comes from a person, as in CListener::Show.
        if (f.GetInteger(fldChatOptions) == 1 && !f.HasField(fldUserId))
            FailRefused("cannot chat: " + FromWire(f.GetText(fldData, 65535)));
    }
}

void Say(SCommandContext& c) {
    std::vector<std::string> lines;
    // Only a lone "-" means standard input; "say - hello" sends those words as typed. Input is
    // read to its end before the first line is posted, so lines typed at a terminal go out
    // together.
    if (c.args.size() == 1 && c.args[0] == "-") {
        std::string line;
        // An int, since a char could not tell EOF from a byte of 255.
        int ch;
        while ((ch = std::fgetc(c.env.in)) != EOF) {
            if (ch == '\n') {
                if (!line.empty()) lines.push_back(line);
                line.clear();
            } else {
                line.push_back(static_cast<char>(ch));
            }
        }
        // Keeps a last line that ends without a newline; empty lines are dropped here and above.
        if (!line.empty()) lines.push_back(line);
    } else {
        lines.push_back(Joined(c.args));
    }
    for (const std::string& line : lines) {
        UFieldData f;
        f.AddText(fldData, ToWire(line));
        // Post waits for no answer, so one check after the loop covers the whole run of lines. A
        // refusal of the first is reported only when the rest have been sent too.
        c.session.Post(txChatSend, f);
    }
    CheckChatRefusal(c);
}

// The table's minimum of two arguments guarantees args[0] and at least one word of text. The id
// found for the nickname serves both the request and the filter on the notices.
void Msg(SCommandContext& c) {
    UClientWire::SUserEntry target = c.session.FindUser(c.args[0]);
    std::vector<std::string> rest(c.args.begin() + 1, c.args.end());
    UFieldData f;
    f.AddInteger(fldUserId, target.id);
    f.AddInteger(fldOptions, 1);
    f.AddText(fldData, ToWire(Joined(rest)));
    c.session.Request(txSendPrivateMessage, f, "cannot send the message");
    // The target's automatic response, or its refusal of messages, follows the reply.
    c.session.Sync();
    auto& notices = c.session.Connection().Notices();
    for (const STransaction& t : notices) {
        if (t.type != txServerMessage) continue;
        UFieldData n(t.data);
        // Messages from other people can be in the same queue, so only those with the target's id
        // count as its answer.
        if (n.GetInteger(fldUserId) != target.id) continue;
        uint32_t kind = n.GetInteger(fldOptions);
        std::string text = FromWire(n.GetText(fldData, 65535));
        // Kind 2 makes the command fail although the request itself was accepted. Kind 4 is only a
        // note on standard error, which --quiet hides; other kinds are passed over.
        if (kind == 2) FailRefused(text);
        if (kind == 4) c.Note(FromWire(target.nick) + " answers automatically: " + text);
    }
}

void Broadcast(SCommandContext& c) {
    UFieldData f;
    f.AddText(fldData, ToWire(Joined(c.args)));
    // Request waits for the reply, so a refusal shows up here and no Sync is needed, unlike in
    // Say.
    c.session.Request(txUserBroadcast, f, "cannot broadcast");
}

// listen: one line (or JSON object) per event until interrupted or the server goes.
class CListener {
public:
    explicit CListener(SCommandContext& c) : c_(c) {
        // Users already on must be known before the first event; otherwise a mere change to one of
        // them would be shown as a join.
        for (const auto& u : c.session.Users()) nicks_[u.id] = u.nick;
    }

    void Run() {
        CControlConnection& connection = c_.session.Connection();
        // What came before the user list was read, from the login on. The list already
        // holds its joins, leaves and renames; the rest is shown first.
        std::deque<STransaction> earlier;
        earlier.swap(connection.Notices());
        for (const STransaction& t : earlier) {
            if (t.type == txUserChanged || t.type == txUserLeft) continue;
            Show(t);
            if (shutdown_) return;
        }
        for (;;) {
            if (ClientInterrupted()) return;
            std::optional<STransaction> t;
            try {
                t = connection.Receive(200);
            } catch (const CClientError&) {
                if (shutdown_) return;  // the operator's quit message came first
                throw;
            }
            if (t && !t->isReply) Show(*t);
            // The server is going (its operator quit, or it was stopped): nothing more will
            // come, and the listener ends as it does at the end of any session.
            if (shutdown_) return;
        }
    }

private:
    // The JSON fields are glued on right after the type, so they must be empty or start with a
    // comma, as Field makes them: {"type":"leave","id":7,"nick":"Ann"}.
    void Event(const std::string& type, const std::string& jsonFields, const std::string& line) {
        if (c_.options.json)
            c_.Print("{\"type\":" + JsonString(type) + jsonFields + "}");
        else
            c_.Print(line);
    }

    static std::string Field(const char* name, const std::string& utf8) {
        return std::string(",\"") + name + "\":" + JsonString(utf8);
    }
    static std::string Field(const char* name, uint32_t value) {
        return std::string(",\"") + name + "\":" + std::to_string(value);
    }

    void Show(const STransaction& t) {
        UFieldData f(t.data);
        std::string text = FromWire(f.GetText(fldData, 65535));
        uint32_t id = f.GetInteger(fldUserId);
        std::string nick = FromWire(f.GetText(fldUserName));
        switch (t.type) {
            case txChatMessage: {
                std::string line = ChatText(f.GetText(fldData, 65535));
                // Room 0 prints the bare line and any other number puts "[room N]" before it; the
                // JSON object carries the number in both cases.
                uint32_t room = f.GetInteger(fldChatId);
                Event("chat", Field("room", room) + Field("text", line),
                      room ? "[room " + std::to_string(room) + "] " + line : line);
                break;
            }
            case txServerMessage:
                // The presence of a user id, not its value, separates a person's message from the
                // server's own text.
                if (f.HasField(fldUserId))
                    Event("message",
                          Field("id", id) + Field("from", nick) +
                              Field("kind", f.GetInteger(fldOptions)) + Field("text", text),
                          "[message from " + nick + "] " + text);
                else
                    Event("server", Field("text", text), "[server] " + text);
                break;
            case txUserBroadcast:
                Event("broadcast", Field("id", id) + Field("from", nick) + Field("text", text),
                      "[broadcast from " + nick + "] " + text);
                break;
            case txUserChanged: {
                // One transaction type serves for joins and changes, and the map tells them apart.
                // An unknown id is a join, a known id with a different name is a rename, and a
                // known id with the same name prints nothing.
                auto known = nicks_.find(static_cast<uint16_t>(id));
                std::string wire = f.GetText(fldUserName);
                if (known == nicks_.end()) {
                    Event("join", Field("id", id) + Field("nick", nick), "*** " + nick + " joined");
                } else if (known->second != wire) {
                    std::string old = FromWire(known->second);
                    Event("rename", Field("id", id) + Field("old", old) + Field("nick", nick),
                          "*** " + old + " is now " + nick);
                }
                // Comes after the events because it overwrites the old name that the rename line
                // needs. Names are stored and compared as wire bytes and converted only for
                // display.
                nicks_[static_cast<uint16_t>(id)] = wire;
                break;
            }
            case txUserLeft: {
                auto known = nicks_.find(static_cast<uint16_t>(id));
                // The name is taken from the map, and copied before the erase makes the iterator
                // invalid. An unknown id gives an empty name. Forgetting the id lets a later user
                // with the same number show as a join.
                std::string old = known == nicks_.end() ? "" : FromWire(known->second);
                if (known != nicks_.end()) nicks_.erase(known);
                Event("leave", Field("id", id) + Field("nick", old), "*** " + old + " left");
                break;
            }
            case txShutdownMessage:
                // Tells Run that a following connection error is no failure.
                shutdown_ = true;
                Event("shutdown", Field("text", text), "[server shutting down] " + text);
                break;
            case txInviteToChat:
                Event(
                    "invite",
                    Field("room", f.GetInteger(fldChatId)) + Field("id", id) + Field("from", nick),
                    "[" + nick + " invites you to private chat " +
                        std::to_string(f.GetInteger(fldChatId)) + "]");
                break;
            default:
                break;
        }
    }

    SCommandContext& c_;
    // The last known nickname by user id, in wire form.
    std::map<uint16_t, std::string> nicks_;
    bool shutdown_ = false;
};

void Listen(SCommandContext& c) {
    // Installed before the user list is fetched, so a signal during that set-up is kept in the
    // flag and seen in the first round of Run.
    CatchInterrupts();
    // The agreement the server showed at login is for the person at the terminal.
    if (!c.options.json && !c.session.Agreement().empty()) c.Note(FromWire(c.session.Agreement()));
    CListener listener(c);
    listener.Run();
}

}  // namespace

// The two numbers are the argument limits that CheckedCommand enforces before a function runs, so
// the functions index their arguments without testing again. Lowering a minimum means adding such
// a test.
std::vector<SClientCommand> ChatCommands() {
    return {
        {"who", "", 0, 0, "list the users who are on", Who},
        {"say", "TEXT...|-", 1, -1, "say a line in the public chat (- : each line of stdin)", Say},
        {"msg", "NICK TEXT...", 2, -1, "send a private message", Msg},
        {"listen", "", 0, 0, "print chat, messages, broadcasts, joins and leaves", Listen},
        {"broadcast", "TEXT...", 1, -1, "send a broadcast to every user", Broadcast},
    };
}
