#include "Reports/Reports.h"

#include "Findings/ReadFindings.h"
#include "Core/StatusNames.h"
#include "Scenario/JsonNode.h"

#include <cstdio>
#include <set>
#include <sstream>

namespace emu::tool {
namespace {

std::string Signed(int32_t Value) {
  if (Value >= -9 && Value <= 9) {
    return std::to_string(Value);
  }
  return std::to_string(Value) + " (" + Hex(uint32_t(Value), 8) + ")";
}

// Padding is for the columns; nothing should trail the last one.
std::string TrimRight(std::string Text) {
  size_t End = Text.find_last_not_of(' ');
  Text.erase(End == std::string::npos ? 0 : End + 1);
  return Text;
}

std::string EventTitle(const EventResult &E) {
  std::string Title = EventKindName(E.Kind);
  if (E.Kind == EventKind::Smi) {
    // Appended piece by piece: a literal added in front of a temporary string
    // draws a false -Wrestrict from g++ 12 at -O3.
    Title.append(" ").append(Hex(E.Value, 2)).append(" on CPU ").append(std::to_string(E.Cpu)).append(", RBX ").append(Hex(E.Rbx, 16));
    if (E.ExecutingCpu) {
      Title.append(", handler run by CPU ").append(std::to_string(*E.ExecutingCpu));
    }
  } else if (E.Kind == EventKind::ServiceCall) {
    Title += std::string(" RequestOperation (") + (E.NullThis ? "NULL" : "This") + ", " + (E.NullResult ? "NULL" : "&Result") + ")";
  } else if (E.Kind == EventKind::BufferCheck) {
    Title.append(" SmmIsBufferOutsideSmmValid (").append(Hex(E.Address, 16)).append(", ").append(Hex(E.Length)).append(")");
  }
  return Title;
}

std::string FieldValue(const std::vector<uint8_t> &Bytes, const BlockField &Field) {
  if (Field.Interpreted && Field.Size == 4 && Field.Offset + 4 <= Bytes.size()) {
    uint32_t V = uint32_t(Bytes[Field.Offset]) | uint32_t(Bytes[Field.Offset + 1]) << 8 | uint32_t(Bytes[Field.Offset + 2]) << 16 |
                 uint32_t(Bytes[Field.Offset + 3]) << 24;
    return Hex(V, 8);
  }
  std::string Text = HexBytes(Bytes, Field.Offset, Field.Size);
  if (Text.size() > 36) {
    Text = Text.substr(0, 33) + "...";
  }
  return Text;
}

void WriteBlock(std::ostringstream &Out, const BlockSnapshot &B) {
  Out << "     request block at " << Hex(B.Address, 8) << (B.Placed ? "" : " (as found)") << ": " << B.Verdict() << "\n";
  char Line[160];
  std::snprintf(Line, sizeof(Line), "       %-22s %-36s %s", "field", "before", "after");
  Out << Line << "\n";
  for (const BlockField &F : BlockFields(std::max(B.Before.size(), B.After.size()))) {
    bool Changed = B.FieldChanged(F);
    std::string Name = F.Name;
    if (F.Interpreted) {
      Name += " (+" + std::to_string(F.Offset) + ")";
    }
    std::snprintf(Line, sizeof(Line), "     %s %-22s %-36s %s", Changed ? "*" : " ", Name.c_str(), FieldValue(B.Before, F).c_str(),
                  FieldValue(B.After, F).c_str());
    Out << TrimRight(Line) << "\n";
  }
}

std::string LevelNames(uint32_t Level) {
  std::string Names;
  if ((Level & 0x80000000u) != 0) {
    Names += "DEBUG_ERROR";
  }
  if ((Level & 0x40u) != 0) {
    Names += Names.empty() ? "DEBUG_INFO" : "|DEBUG_INFO";
  }
  if ((Level & ~0x80000040u) != 0) {
    Names += Names.empty() ? "others" : "|others";
  }
  return Names.empty() ? "none" : Names;
}


// The longest SMI that ran, or none.
const EventResult *LongestSmi(const RunResult &R) {
  const EventResult *Longest = nullptr;
  for (const EventResult &E : R.Events) {
    if (E.Kind == EventKind::Smi && E.Ran && (Longest == nullptr || E.DurationNs > Longest->DurationNs)) {
      Longest = &E;
    }
  }
  return Longest;
}

void WriteFindings(std::ostringstream &Out, const RunResult &R) {
  Out << "\nFindings\n";
  if (!R.WritesExact) {
    Out << "  (writes not watched exactly here: under valgrind each is a run of bytes that changed during its event, the emulator's "
           "own included, and a write of an unchanged value is not seen; with ZULD_WRITE_LOG=off none is seen)\n";
  }
  if (!R.ReadsWatched) {
    Out << "  (reads not watched here: under valgrind, or with ZULD_WRITE_LOG or ZULD_READ_LOG off, no load is seen)\n";
  }
  for (const Finding &F : R.Findings) {
    Out << "  ";
    if (F.Event != 0 && F.Event <= R.Events.size()) {
      Out << "event " << F.Event << " (" << EventKindName(R.Events[F.Event - 1].Kind) << "): ";
    }
    Out << F.Class << ": " << F.Text << "\n";
  }
  for (const EventResult &E : R.Events) {
    for (const std::string &L : E.InjectedLeftovers) {
      Out << "  event " << E.Index << " (" << EventKindName(E.Kind) << "), of the injected failures: " << L << "\n";
    }
  }
  if (R.Findings.empty()) {
    Out << "  none: the module wrote nothing outside SMRAM but the request blocks"
        << (R.ReadsWatched ? ", and read nothing there it was not handed" : "") << ", and broke no rule\n";
  }
}

} // namespace

std::string ModuleLine(const RunResult &R) {
  std::string Watch = R.StoreLog.empty() ? "" : "; stores by " + R.StoreLog + ", dirty pages by " + R.DirtyPages;
  if (R.ModuleIsImage) {
    return "  module: image " + R.ModulePath + ", sha256 " + R.ModuleSha256 + Watch;
  }
  return "  module: host build " + R.ModulePath + Watch;
}

std::string WithoutModuleLine(const std::string &Report) {
  std::string Out;
  size_t Start = 0;
  while (Start < Report.size()) {
    size_t End = Report.find('\n', Start);
    End = End == std::string::npos ? Report.size() : End + 1;
    if (Report.compare(Start, 10, "  module: ") != 0) {
      Out.append(Report, Start, End - Start);
    }
    Start = End;
  }
  return Out;
}

std::string TextReport(const RunResult &R) {
  std::ostringstream Out;
  // Name, description, source and labels come from the file: one line each.
  Out << "Scenario " << (R.Name.empty() ? "(unnamed)" : LineText(R.Name)) << " from " << LineText(R.Source) << "\n";
  if (!R.Description.empty()) {
    Out << "  " << LineText(R.Description) << "\n";
  }
  Out << ModuleLine(R) << "\n";
  Out << "  console from CMOS: " << R.Baud << " baud, message level " << Hex(R.MessageLevel, 8) << " (" << LevelNames(R.MessageLevel)
      << ")\n\n";

  Out << "Events\n";
  for (const EventResult &E : R.Events) {
    Out << "  " << E.Index << ". " << EventTitle(E);
    if (!E.Label.empty()) {
      Out << "  -- " << LineText(E.Label);
    }
    Out << "\n";
    if (!E.Ran) {
      Out << "     not run: " << E.Note << "\n";
      continue;
    }
    if (E.Status.has_value()) {
      Out << "     status: " << StatusText(*E.Status) << " (" << StatusMacroName(*E.Status) << ")\n";
    }
    if (!E.Note.empty()) {
      Out << "     " << E.Note << "\n";
    }
    if (!E.Constructors.empty()) {
      Out << "     library constructors, in start-up order:\n";
      for (const ConstructorResult &C : E.Constructors) {
        Out << "       " << C.Function << ": " << StatusText(C.Status) << "\n";
      }
    }
    if (E.Kind == EventKind::Smi) {
      Out << "     time: " << DurationText(E.DurationNs) << " on the virtual clock" << (E.OverBudget ? ", past the budget" : "") << "\n";
    }
    // Nothing was called without the protocol: no *Result to speak of.
    if (E.Kind == EventKind::ServiceCall && !E.NullResult && E.ProtocolFound) {
      Out << "     *Result: " << Signed(E.ResultBefore) << " before, " << Signed(E.ResultAfter) << " after"
          << (E.ResultBefore != E.ResultAfter ? "" : " (unchanged)") << "\n";
    }
    if (E.CheckAccepted.has_value()) {
      Out << "     answer: " << (*E.CheckAccepted ? "TRUE (accepted)" : "FALSE (refused)");
      if (E.Model.has_value()) {
        Out << "; the platform's rules " << (E.Model->Accepted ? "accept it" : "refuse it");
      }
      Out << "\n";
    }
    if (E.Block.has_value()) {
      WriteBlock(Out, *E.Block);
    }
    if (!E.Reads.empty()) {
      // Aligned words, not loads or bytes: how a compiler splits a read (a
      // byte compare, a word move, a call through a table) differs between
      // the host build and the image; which words it reads does not.
      std::set<uint64_t> Words;
      for (const ReadResult &Read : E.Reads) {
        for (uint64_t B = Read.Address; B < Read.Address + Read.Width; ++B) {
          Words.insert(B / 8);
        }
      }
      Out << "     read outside SMRAM: " << Words.size() << (Words.size() == 1 ? " eight-byte word" : " eight-byte words")
          << (E.ReadFindings.empty() ? "" : ", " + std::to_string(E.ReadFindings.size()) + " under Findings") << "\n";
    }
    for (const std::string &Line : E.Console) {
      Out << (Line.rfind("ASSERT", 0) == 0 ? "     ! " : "     | ") << Line << "\n";
    }
    if (E.Console.empty()) {
      for (const std::string &Line : E.Assertions) {
        Out << "     ! " << Line << "\n";
      }
    }
  }

  Out << "\nVariable store\n";
  if (R.Variables.empty()) {
    Out << "  (empty)\n";
  }
  for (const VariableResult &V : R.Variables) {
    Out << "  " << V.Name << " {" << V.Guid << "} attributes " << Hex(V.Attributes) << ", " << V.Data.size()
        << " bytes: " << HexBytes(V.Data, 0, V.Data.size());
    if (V.Data.size() == 4) {
      uint32_t Value = uint32_t(V.Data[0]) | uint32_t(V.Data[1]) << 8 | uint32_t(V.Data[2]) << 16 | uint32_t(V.Data[3]) << 24;
      Out << " (" << Hex(Value, 8) << ")";
    }
    Out << "\n";
  }

  Out << "\nConsole\n";
  for (const UartResult &U : R.Uarts) {
    Out << "  UART " << Hex(U.Base, 3) << " (" << U.State;
    if (!U.Current.empty()) {
      Out << (U.KeptPowerOn ? ", kept its power-on settings " : ", programmed ") << U.Current;
    }
    Out << ")";
    if (!U.LineSettings.empty()) {
      Out << ", bytes sent at";
      for (const std::string &S : U.LineSettings) {
        Out << " " << S;
      }
    }
    Out << "\n";
    std::vector<std::string> Lines = SplitLines(U.Text);
    if (Lines.empty()) {
      Out << "    (nothing received)\n";
    }
    for (const std::string &Line : Lines) {
      Out << "    | " << Line << "\n";
    }
    if (U.LostBytes + U.DroppedBytes + U.NotSentBytes != 0) {
      Out << "    bytes lost " << U.LostBytes << ", dropped " << U.DroppedBytes << ", never sent " << U.NotSentBytes << "\n";
    }
    for (const std::string &Note : U.Notes) {
      Out << "    " << Note << "\n";
    }
  }
  if (R.TranscriptsDiffer) {
    Out << "  the two transcripts differ\n";
  }

  Out << "\nAssertions\n";
  if (R.Assertions.empty()) {
    Out << "  none\n";
  }
  for (const std::string &A : R.Assertions) {
    Out << "  " << A << "\n";
  }
  WriteFindings(Out, R);
  if (!R.DeviceNotes.empty()) {
    Out << "\nDevice notes\n";
    for (const std::string &N : R.DeviceNotes) {
      Out << "  " << N << "\n";
    }
  }

  if (R.TraceOn) {
    Out << "\nTrace (" << R.Trace.size() << " accesses";
    if (R.TraceDropped != 0) {
      Out << " recorded, then the recording cap of " << R.TraceCap << " was reached: " << R.TraceDropped << " more not recorded";
    }
    Out << ")\n";
    size_t Next = 0;
    for (const EventResult &E : R.Events) {
      bool Header = false;
      for (; Next < R.Trace.size() && R.Trace[Next].Event == E.Index; ++Next) {
        if (!Header) {
          Out << "  -- event " << E.Index << ": " << EventTitle(E) << "\n";
          Header = true;
        }
        Out << "  " << R.Trace[Next].Text << "\n";
      }
      if (E.TraceDropped != 0) {
        if (!Header) {
          Out << "  -- event " << E.Index << ": " << EventTitle(E) << "\n";
        }
        Out << "  -- " << E.TraceDropped << (E.TraceDropped == 1 ? " further access" : " further accesses") << " of event " << E.Index
            << " not recorded: the recording cap of " << R.TraceCap << " was reached\n";
      }
    }
  }

  size_t Smis = 0;
  size_t SmiErrors = 0;
  size_t Faulted = 0;
  size_t Rewritten = 0;
  for (const EventResult &E : R.Events) {
    if (E.Kind == EventKind::Smi && E.Ran) {
      ++Smis;
      Faulted += E.Faulted ? 1 : 0;
      SmiErrors += E.Status.has_value() && IsError(*E.Status) ? 1 : 0;
      Rewritten += E.Block.has_value() && E.Block->Changed() ? 1 : 0;
    }
  }
  Out << "\nSummary: events " << R.Events.size();
  for (const EventResult &E : R.Events) {
    if (E.Kind == EventKind::Load && E.Status.has_value()) {
      Out << "; load " << StatusText(*E.Status);
    }
  }
  // A faulted SMI returned no status: neither refused nor failed.
  Out << "; SMIs " << Smis << " (refused or failed " << SmiErrors << ", faulted " << Faulted << ", blocks rewritten " << Rewritten
      << "); variables " << R.Variables.size() << "; assertions " << R.Assertions.size() << "; findings " << R.Findings.size();
  if (R.PoolKnown) {
    Out << "; SMM pool in use " << R.PoolBalance << " bytes";
  }
  if (const EventResult *Longest = LongestSmi(R)) {
    Out << "; longest SMI event " << Longest->Index << ", " << DurationText(Longest->DurationNs);
  }
  Out << "\n";
  return Out.str();
}

} // namespace emu::tool
