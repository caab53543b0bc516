// Whole C programs, from their connect to their exit.

#include <malloc.h>

#include <filesystem>
#include <regex>

#include "base/program_id.h"
#include "end_to_end/hdfs_fixture.h"
#include "support/bytes.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tovrinserver.pb.h"
#include "vesk_streams.h"

namespace vesk::fs::test {
namespace {

using ProgramsTest = HdfsTest;
using testing::ElementsAre;
using testing::HasSubstr;

// The program's own listing and the cluster's state are checked separately, so a program that
// prints the right lines but leaves something else behind still fails.
TEST_F(ProgramsTest, PlainCProgramLeavesWhatItMade) {
  ChildProcess program({BuildPath("tests/hdfs-c-program")}, cluster_.environment());
  // The two entries may be listed in either order, so both whole outputs are accepted; anything
  // more or less in the output fails.
  EXPECT_THAT(program.ReadAll(), testing::AnyOf("D 755 /work/empty\nF 640 /work/kept\n",
                                                "F 640 /work/kept\nD 755 /work/empty\n"));
  EXPECT_EQ(program.Wait(), 0);

  // This match is exact in count and order, so an entry left over beside these two fails it as
  // well.
  EXPECT_THAT(cluster_.List("/work"), ElementsAre("empty", "kept"));
  EXPECT_EQ(cluster_.ReadFile("/work/kept"), "one two");
  // The mode is compared whole, without a mask, so any further bit set in it fails the test.
  EXPECT_EQ(cluster_.Stat("/work/kept").mode, 0640U);
}

TEST_F(ProgramsTest, ExampleFindsTheClusterByItsRadi) {
  // The port belongs to the cluster running for this test, so it can only be handed over at run
  // time, as the program's second argument.
  ChildProcess example(
      {BuildPath("bin/example-files"), "127.0.1.1", std::to_string(cluster_.Radi().port())},
      cluster_.environment());
  EXPECT_THAT(example.ReadAll(), HasSubstr("/demo/greeting.txt\nRead back: Hello, cluster!\n"));
  EXPECT_EQ(example.Wait(), 0);
}

TEST_F(ProgramsTest, TablesExampleReadsBackItsRowsAndRemovesItsTable) {
  // With no arguments, the program has only its environment to find the cluster by.
  ChildProcess example({BuildPath("bin/example-tables")}, cluster_.environment());
  // The output is kept because two expectations look into it, while the program's stream is read
  // only once.
  const std::string output = example.ReadAll();
  // The newer version of a cell comes first. The expected text stops after the counter's "version
  // " because the test does not fix that number.
  EXPECT_THAT(output, HasSubstr("Row ada:\n"
                                "  name:full = Ada Lovelace, version 2\n"
                                "  name:full = Ada, version 1\n"
                                "  visits:count = 2, version "));
  // One unbroken block of text ties the steps to their order: rows scanned by ascending key, then
  // the deletion, then the proof that the row is gone, then the table's removal.
  EXPECT_THAT(output, HasSubstr("Scanned /demo-table:\n"
                                "  ada: Ada Lovelace\n"
                                "  alan: Alan Turing\n"
                                "  grace: Grace Hopper\n"
                                "Deleted row alan\n"
                                "Row alan is gone\n"
                                "Deleted /demo-table\n"));
  EXPECT_EQ(example.Wait(), 0);
  // A table is an entry in the cluster's file tree, so its removal shows as a missing path,
  // whatever the program printed.
  EXPECT_FALSE(cluster_.Exists("/demo-table"));
}

// What `group` has committed for partition 0 of `topic`, as a reader of the group finds it; or
// minus the error.
int64_t CommittedOffset(const char* topic, const char* group) {
  streams_config_t config;
  streams_consumer_t consumer;
  streams_topic_partition_t partition;
  EXPECT_EQ(streams_config_create(&config), 0);
  EXPECT_EQ(streams_config_set(config, "group.id", group), 0);
  EXPECT_EQ(streams_consumer_create(config, &consumer), 0);
  // The configuration goes while the consumer is still to be used: the consumer must need nothing
  // from it after its creation.
  EXPECT_EQ(streams_config_destroy(config), 0);
  EXPECT_EQ(streams_topic_partition_create(topic, 0, &partition), 0);
  int64_t offset = 0;
  // The partition is assigned outright instead of subscribed to, so this reader itself chooses
  // what it asks about.
  int32_t err = streams_consumer_assign_partitions(consumer, &partition, 1);
  // Asked only after a successful assignment, so the first error is the one kept. If the
  // assignment gives 22, this call is skipped and the function returns -22.
  if (err == 0) err = streams_consumer_committed(consumer, partition, &offset);
  EXPECT_EQ(streams_consumer_destroy(consumer), 0);
  EXPECT_EQ(streams_topic_partition_destroy(partition), 0);
  // Error codes are negated to keep them apart from offsets: a committed 4 comes back as 4, an
  // error 2 as -2. A caller comparing with an expected offset therefore fails on an error too.
  return err == 0 ? offset : -err;
}

TEST_F(ProgramsTest, StreamsExampleConsumesWhatItProducedAndCommits) {
  // Only the stream is made here; its topic is left to be created on first use, which the flag
  // allows.
  cluster_.MakeStream("/demo-stream", /*autoCreate=*/true);
  ChildProcess example({BuildPath("bin/example-streams")}, cluster_.environment());
  const std::string output = example.ReadAll();
  // Each line is searched for by itself, so the test fixes neither their order nor what is printed
  // between them.
  for (const char* line : {"Sent ada to partition 0 at offset 1\n",
                           "Got ada: Hello from Ada (partition 0, offset 1)\n",
                           "Got alan: Hello from Alan (partition 0, offset 2)\n",
                           "Got grace: Hello from Grace (partition 0, offset 3)\n",
                           "Committed the group's positions\n"}) {
    EXPECT_THAT(output, HasSubstr(line));
  }
  EXPECT_EQ(example.Wait(), 0);
  // A committed position is the next offset to read: the messages have offsets 1, 2 and 3, so the
  // group stands at 4. Reading it through a separate consumer shows that the commit reached the
  // server.
  EXPECT_EQ(CommittedOffset("/demo-stream:greetings", "demo-readers"), 4);
}

// Members that the meta server has been told have left `topic` of the stream.
size_t Leavers(const Cluster& cluster, const std::string& topic) {
  size_t leavers = 0;
  // The requests are those recorded since the cluster began, so the result is a running total;
  // callers compare it with an earlier one.
  for (const SubscriptionRequest& request :
       cluster.Messages<SubscriptionRequest>({ProgramId::TovrinServer, ListenerSubscriptionProc})) {
    // The comparison adds 1 or 0, so a request that names the topic twice counts twice. Names here
    // are bare topics: "t" for the topic opened as "/s:t".
    for (const std::string& left : request.unsubscriptiontopics()) leavers += left == topic;
  }
  return leavers;
}

// A short-lived member destroys its consumer and exits at once: the group must have heard that it
// left by then, or its partitions would wait for the group to give up on its silence.
TEST_F(ProgramsTest, AMemberThatLeavesAndExitsAtOnceHasToldTheGroup) {
  cluster_.MakeStream("/s", /*autoCreate=*/true, /*partitions=*/2);
  streams_producer_t producer = nullptr;
  ASSERT_EQ(streams_producer_create(nullptr, &producer), 0);
  streams_topic_partition_t partition = nullptr;
  ASSERT_EQ(streams_topic_partition_create("/s:t", 0, &partition), 0);
  streams_producer_record_t record = nullptr;
  ASSERT_EQ(streams_producer_record_create(partition, nullptr, 0, "v", 1, &record), 0);
  // The callback does nothing but has to be there: a send without one is refused with 22, as the
  // common mistakes test below expects.
  ASSERT_EQ(streams_producer_send(
                producer, record, [](int32_t, streams_producer_record_t, int, int64_t, void*) {},
                nullptr),
            0);
  // Sending is asynchronous, so the flush comes before the producer, record and partition are
  // destroyed; otherwise they could go while the message is still on its way.
  ASSERT_EQ(streams_producer_flush(producer), 0);
  ASSERT_EQ(streams_producer_destroy(producer), 0);
  ASSERT_EQ(streams_producer_record_destroy(record), 0);
  ASSERT_EQ(streams_topic_partition_destroy(partition), 0);

  // A lost unsubscription shows in some rounds, not all.
  constexpr int kRounds = 6;
  // Both ways of leaving are tried, and the helper program gets the chosen one as its last
  // argument.
  for (const char* leaving : {"destroy", "unsubscribe"}) {
    for (int round = 0; round < kRounds; ++round) {
      // Taken anew in each round, because the total still holds the members of all earlier rounds.
      const size_t before = Leavers(cluster_, "t");
      ChildProcess member({BuildPath("tests/group-leaver"), "/s:t", "g", leaving},
                          cluster_.environment());
      EXPECT_EQ(member.ReadAll(), "joined\n");
      // A member that failed would make the count below meaningless, so the test stops here.
      ASSERT_EQ(member.Wait(), 0);
      // Checked straight after the exit, with no waiting, since a notice that arrives later is the
      // very failure looked for. Equality also catches a member that reports its leaving twice:
      // the first round must go from 0 to 1, the next from 1 to 2.
      EXPECT_EQ(Leavers(cluster_, "t"), before + 1) << leaving << ", round " << round;
    }
  }
}

// A program's standard output may be its data: the library's lines go to standard error alone.
// What a newcomer's first mistakes give there must say what is wrong.
struct FailuresRun {
  std::string output;
  std::string errors;
  int status;
};

FailuresRun RunFailures(const char* mode, const std::vector<std::string>& environment) {
  // The directory lives until this function returns, by which time the error file has been copied
  // into the result.
  const TempDir dir;
  const std::string errors = dir.Path("stderr");
  // The shell takes the words after its command as $0, $1 and $2: the program, the mode and the
  // error file. The exec puts the program in the shell's place, so the status waited for is the
  // program's own. Only standard error is redirected; standard output still comes back through the
  // child process.
  ChildProcess program(
      {"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>\"$2\"", BuildPath("tests/c-failures"), mode, errors},
      environment);
  // The order matters: output is read to its end, then the exit is awaited, and only then is the
  // error file read, when the program can add nothing more to it.
  FailuresRun run{.output = program.ReadAll()};
  run.status = program.Wait();
  run.errors = ReadFile(errors);
  return run;
}

TEST(FirstFailuresTest, AWrongInstallationRootNamesTheFileLookedForOnEachRoad) {
  const TempDir dir;
  // This path is never created, so every file looked for below it is missing, and no cluster has
  // to run.
  const std::string home = dir.Path("nowhere");
  const FailuresRun run = RunFailures("home", {"VESK_HOME=" + home});
  // The output is compared whole, which also proves that none of the library's own lines strayed
  // into it. All three kinds of connection report 2, no such file, and the program still runs to
  // its end.
  EXPECT_EQ(run.output,
            "files connect (nil) errno 2\n"
            "tables connect 2\n"
            "streams send 2\n"
            "done\n");
  EXPECT_EQ(run.status, 0);
  const std::string told = "Cannot read the cluster list " + home +
                           "/conf/vesk-clusters.conf: No such file or directory. It is "
                           "conf/vesk-clusters.conf below the installation root, VESK_HOME=" +
                           home;
  size_t times = 0;
  // The search resumes one character after the last match, so each occurrence is counted once and
  // the loop ends when none is left.
  for (size_t at = run.errors.find(told); at != std::string::npos;
       at = run.errors.find(told, at + 1)) {
    ++times;
  }
  // One line is due from each of the three connections; repeats are allowed.
  EXPECT_GE(times, 3U) << run.errors;
}

// The README names only the cluster list; table connections need their options file as well.
TEST_F(ProgramsTest, ATableConnectionWithoutItsOptionsFileSaysWhichFileItNeeds) {
  // Only this file is taken away. The cluster list stays, so the failure must come from the
  // options file.
  std::filesystem::remove(cluster_.home().Path("conf/dbclient.conf"));
  const FailuresRun run = RunFailures("tables", cluster_.environment());
  EXPECT_EQ(run.output, "tables connect 2\ndone\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.errors, HasSubstr("Open dbClientConfFile file " +
                                    cluster_.home().Path("conf/dbclient.conf") + " failed"));
  EXPECT_THAT(run.errors, HasSubstr("Table connections need conf/dbclient.conf below the "
                                    "installation root, VESK_HOME=" +
                                    cluster_.home().path()));
}

TEST_F(ProgramsTest, CommonMistakesAreToldOnStandardErrorAndSayWhatIsWrong) {
  cluster_.MakeStream("/s", /*autoCreate=*/true);
  const FailuresRun run = RunFailures("calls", cluster_.environment());
  // The numbers are Linux error codes: 2 no such file, 17 exists, 22 invalid argument, 36 name too
  // long, 39 directory not empty, 95 not supported. The sequence is compared whole, so one call
  // that changes its answer, or one library line on standard output, fails it.
  EXPECT_EQ(run.output,
            "open (nil) errno 2\n"
            "delete -1 errno 39\n"
            "list (nil) errno 2\n"
            "rename -1 errno 2\n"
            "exclusive create (nil) errno 17\n"
            "chmod -1 errno 2\n"
            "delete the root -1 errno 22\n"
            "rpc timeout -1 errno 22\n"
            "rpc timeout 0 -1 errno 22\n"
            "long path (nil) errno 36\n"
            "utime before 1970 -1 errno 22\n"
            "copy -1 errno 95\n"
            "threads -1 errno 22\n"
            "connect by name (nil) errno 2\n"
            "create 0\n"
            "create again 17\n"
            "put 0\n"
            "put to a missing family 2\n"
            "put to a missing table 2\n"
            "put to a plain name 22\n"
            "increment of text 22\n"
            "absent cell 2\n"
            "bad filter 22\n"
            "delete a missing table 2\n"
            "send to a missing stream 22\n"
            "subscribe to a bad pattern 0\n"
            "send 0\n"
            "poll without a start 1\n"
            "bad setting 22\n"
            "bad topic 22\n"
            "empty value 22\n"
            "send without a callback 22\n"
            "done\n");
  EXPECT_EQ(run.status, 0);
  // Where the code returned says little, these lines carry the reason. Subscribing to the bad
  // pattern even returns 0, so the line about the refused scan is the sign of that mistake.
  for (const char* told : {
           "readdirplus: LookupFid rpc failed for dir /none, error = No such file or directory(2)",
           "rename of /none to /d/none failed, No such file or directory(2): cannot look up /none",
           "Create failed for file /d/e, it already exists",
           "setattr: File /none, LookupFid rpc error = No such file or directory(2)",
           "remove: / names no entry of a directory: the root",
           "An RPC timeout of 1000 seconds is refused: it is 30 to 904 seconds",
           "An RPC timeout of 0 seconds is refused: it is 30 to 904 seconds",
           "A path of 5000 characters is refused with ENAMETOOLONG",
           "hdfsUtime of /d: the time -1 s is refused: it is 1970 to 2106",
           "value size is 0",
           "callback is NULL",
           "hdfsCopy is not supported by libDuveDadent: read the file and write its bytes",
           "Could not connect to the cluster with host ",
           "CreateTable failed for table /t, error File exists(17)",
           "Regex subscription /s:t( takes no topics: the server refused to scan",
           "Partition 0 of /s:t has no committed offset, and auto.offset.reset is none",
           "is the name of a cluster in ",
           "Cell 0 may hold no counter: a counter is 8 bytes",
           "Table /t cannot be deleted, No such file or directory(2)",
       }) {
    EXPECT_THAT(run.errors, HasSubstr(told));
  }
  EXPECT_THAT(run.errors, HasSubstr("The table has no column family nosuch"));
  EXPECT_THAT(run.errors, HasSubstr("through the rules of hbase.table.namespace.mappings"));
  // Table /t was created, so a line blaming it would mislead. As this is a substring match, it
  // bars the same words about any path that starts with /t.
  EXPECT_THAT(run.errors, testing::Not(HasSubstr("Could not open table /t")));
  // No line offers what is refused.
  EXPECT_THAT(run.errors, testing::Not(HasSubstr("seconds should be either 0")));
}

TEST(FirstFailuresTest, ASettingRefusedBeforeAnyConnectIsTold) {
  // The environment is empty and no cluster runs, so the refusal has to come before anything is
  // looked up. The value 905 is just one above the upper limit.
  const FailuresRun run = RunFailures("early", {});
  EXPECT_EQ(run.output, "rpc timeout -1 errno 22\ndone\n");
  EXPECT_THAT(run.errors, HasSubstr("An RPC timeout of 905 seconds is refused: it is 30 to 904"));
}

// Every front gives the one code that hdfs.h names, 20020, and says where the ticket was looked
// for.
TEST(FirstFailuresTest, AMissingTicketIsToldAsNoTicketOnEveryFront) {
  // The fixture's cluster does not serve here, as this one has to be started secure.
  const Cluster cluster({.secure = true});
  // The stream exists, so a failed send cannot be put down to its absence.
  cluster.MakeStream("/s", /*autoCreate=*/true);
  const TempDir dir;
  std::vector<std::string> environment = cluster.environment();
  // Nothing creates this file; its path is distinct enough to be searched for in the error text.
  const std::string ticket = dir.Path("no-ticket");
  // The old setting is removed before the new one is added, because with two entries of one name
  // it is not settled which the program would find. The equals sign in the prefix spares variables
  // whose names merely begin the same way.
  std::erase_if(environment, [](const std::string& set) {
    return set.starts_with("VESK_TICKETFILE_LOCATION=");
  });
  environment.push_back("VESK_TICKETFILE_LOCATION=" + ticket);
  const FailuresRun run = RunFailures("ticket", environment);
  EXPECT_EQ(run.output,
            "files connect (nil) errno 20020\n"
            "tables connect 20020\n"
            "streams send 20020\n"
            "done\n");
  EXPECT_THAT(run.errors, HasSubstr(ticket));

  for (const char* example : {"bin/example-files", "bin/example-tables", "bin/example-streams"}) {
    // The three examples share this one path: the shell's redirection empties the file at each
    // start, so each round reads only its own errors.
    const std::string errors = dir.Path("stderr");
    // These programs take no mode, so the error file is $1 here, not $2 as in RunFailures.
    ChildProcess program({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", BuildPath(example), errors},
                         environment);
    program.ReadAll();
    // Unlike the failures program, which carries on and exits with 0, an example has to stop with
    // a failing status.
    EXPECT_NE(program.Wait(), 0) << example;
    EXPECT_THAT(ReadFile(errors), HasSubstr(": no ticket for this secure cluster: get one, or set "
                                            "VESK_TICKETFILE_LOCATION to its file (20020)\n"))
        << example;
  }
}

// A program that ends at once loses neither the library's line that says why a call was refused
// nor its own last line: the library leaves standard error's buffering as the program had it.
TEST_F(ProgramsTest, ARefusalAndTheProgramsOwnLineAreToldBeforeItEndsAtOnce) {
  const FailuresRun run = RunFailures("exit", cluster_.environment());
  EXPECT_EQ(run.output, "setting 22\ntopic 22\nthreads -1\n");
  // The status is the one the program ends with; it passes unchanged because the shell was
  // replaced by the program.
  EXPECT_EQ(run.status, 3);
  for (const char* told : {
           "TovrinConfig::GetInt64 8MB is not a number of decimal digits",
           "s:t: a topic is a stream's absolute path, a colon and the topic's name",
           "number of threads should be greater than 0",
           "the program's own last line",
       }) {
    EXPECT_THAT(run.errors, HasSubstr(told));
  }
}

// Sets fs.vesk.trace in both files that take it.
void SetTraceLevel(const Cluster& cluster, const std::string& level) {
  for (const char* file : {"hadoop/hadoop-0.20.2/conf/core-site.xml", "conf/dbclient.conf"}) {
    std::string text = ReadFile(cluster.home().Path(file));
    // The first letter tells the two formats apart. The XML file gets a property put in before its
    // closing tag; the plain one gets a line such as fs.vesk.trace=FATAL at its end, which relies
    // on the text so far ending in a newline.
    text = file[0] == 'h' ? std::regex_replace(text, std::regex("</configuration>"),
                                               "<property><name>fs.vesk.trace</name><value>" +
                                                   level + "</value></property></configuration>")
                          : text + "fs.vesk.trace=" + level + "\n";
    // The files are rewritten in place, so a test has to set the level before it starts its
    // program.
    cluster.home().Write(file, text);
  }
}

TEST_F(ProgramsTest, TheTraceLevelsQuietRoutineFailures) {
  SetTraceLevel(cluster_, "FATAL");
  const FailuresRun run = RunFailures("quiet", cluster_.environment());
  // Quiet concerns the log alone: the calls still fail and still return their codes.
  EXPECT_THAT(run.output, HasSubstr("absent cell 2\nbad filter 22\n"));
  EXPECT_EQ(run.status, 0);
  // Not one line may remain, so a single message that ignores the level fails this.
  EXPECT_EQ(run.errors, "");
}

// A level that is misspelt changes nothing, and says so, or the program's lines would seem to
// ignore it.
TEST_F(ProgramsTest, ATraceLevelThatIsNoLevelIsTold) {
  SetTraceLevel(cluster_, "FATL");
  const FailuresRun run = RunFailures("quiet", cluster_.environment());
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.errors, HasSubstr("fs.vesk.trace FATL is not taken: it is FATAL, ERROR, WARN, "
                                    "INFO, DEBUG or DEFAULT, and the levels stay as they are"));
}

// A value of the options files that is not taken whole says so, once and with its file, or the
// program would seem to ignore the setting; one taken whole says nothing.
TEST_F(ProgramsTest, AValueOfTheOptionsThatIsNotTakenWholeIsTold) {
  // Saved before the loop, since each case starts again from this text; otherwise the settings of
  // earlier cases would pile up.
  const std::string dbClientConf = ReadFile(cluster_.home().Path("conf/dbclient.conf"));
  // Three kinds of bad value differ in their line: one not taken at all, one of which the leading
  // digits count (45s gives 45), and one that is a proper number but out of range (905). The last
  // rows are good values, plus an unknown option, and must pass in silence.
  const struct {
    const char* name;
    const char* value;
    const char* told;  // Empty when nothing is.
    bool inDbClientConf = false;
  } cases[] = {
      {"fs.vesk.rpc.timeout", "5",
       "core-site.xml: fs.vesk.rpc.timeout 5 is not taken: it is a number of seconds, at least 30"},
      {"fs.vesk.rpc.timeout", "five",
       "core-site.xml: fs.vesk.rpc.timeout five is not taken: it is a number of seconds, at least "
       "30"},
      {"fs.vesk.rpc.timeout", "905",
       "An RPC timeout of 905 seconds is refused: it is 30 to 904 seconds"},
      {"fs.vesk.rpc.timeout", "45s",
       "core-site.xml: fs.vesk.rpc.timeout 45s is read as 45: only its leading digits count"},
      {"fs.vesk.hardmount", "maybe",
       "core-site.xml: fs.vesk.hardmount maybe is not taken: it is true or false"},
      {"fs.vesk.readbuffering", "yes",
       "core-site.xml: fs.vesk.readbuffering yes is not taken: it is true or false"},
      {"fs.vesk.threads", "abc",
       "core-site.xml: fs.vesk.threads abc is read as 0: only its leading digits count"},
      {"fs.vesk.block.size", "128m",
       "core-site.xml: fs.vesk.block.size 128m is read as 128: only its leading digits count"},
      {"fs.vesk.shmpool.size", "lots",
       "core-site.xml: fs.vesk.shmpool.size lots is not taken: it is a decimal number above 0"},
      {"fs.vesk.connect.timeout", "5s",
       "core-site.xml: fs.vesk.connect.timeout 5s is read as 5: only its leading digits count"},
      {"fs.vesk.threads", "abc",
       "dbclient.conf: fs.vesk.threads abc is read as 0: only its leading digits count", true},
      {"fs.vesk.hardmount", "TRUE", ""},
      {"fs.vesk.readbuffering", "false", ""},
      {"fs.vesk.threads", "8", ""},
      {"fs.vesk.block.size", "134217728", ""},
      {"fs.vesk.pool.threads", "12", "", true},
      {"fs.vesk.no.such.option", "maybe", ""},
  };
  for (const auto& c : cases) {
    // Each branch also puts the other file back to its plain state, so just one setting is under
    // test at a time.
    if (c.inDbClientConf) {
      cluster_.WriteCoreSite({});
      cluster_.home().Write("conf/dbclient.conf", dbClientConf + c.name + "=" + c.value + "\n");
    } else {
      cluster_.WriteCoreSite({{c.name, c.value}});
      cluster_.home().Write("conf/dbclient.conf", dbClientConf);
    }
    // A table connection is used because it needs conf/dbclient.conf as well, so settings from
    // either file come into play.
    const FailuresRun run = RunFailures("tables", cluster_.environment());
    // With no line expected, the option's name is searched for instead, so that any mention of it
    // counts. For fs.vesk.threads set to 8 the name must appear 0 times.
    const std::string told = *c.told != '\0' ? c.told : c.name;
    size_t times = 0;
    for (size_t at = run.errors.find(told); at != std::string::npos;
         at = run.errors.find(told, at + 1)) {
      ++times;
    }
    // A count is compared because a warning given twice is a failure too, which a plain substring
    // check would miss.
    EXPECT_EQ(times, *c.told != '\0' ? 1U : 0U) << c.name << "=" << c.value << "\n" << run.errors;
  }
}

// Memory that stays reachable escapes the leak checker.
TEST_F(ProgramsTest, HeapDoesNotGrowWithTheWork) {
  // The field holds the bytes in use from malloc; a zero means that the figure tells nothing here,
  // and the test would pass without proving anything.
  if (mallinfo2().uordblks == 0) GTEST_SKIP() << "a sanitizer has replaced the allocator";
  // Too small for a chunk, whose fid would rightly take its place in a bounded cache.
  const std::string data = RandomBytes(60'000);
  // Kept outside the lambda so that directory names are never reused: the first call uses /d0 to
  // /d49, the second /d50 to /d349.
  int serial = 0;
  const auto heapAfter = [&](int rounds) {
    // The end is fixed once, at the start of the loop, while serial itself moves on and keeps its
    // value for the next call.
    for (const int end = serial + rounds; serial < end; ++serial) {
      const std::string directory = "/d" + std::to_string(serial);
      EXPECT_EQ(hdfsDisconnect(hdfsConnect("default", 0)), 0);
      EXPECT_EQ(Put(directory + "/f", data), 0);
      EXPECT_EQ(Get(directory + "/f").size(), data.size());
      EXPECT_EQ(List(directory.c_str()).size(), 1U);
      hdfsFreeHosts(hdfsGetHosts(fs(), (directory + "/f").c_str(), 0, 1));
      // The directory is deleted with its contents, so the cluster holds no more after a round
      // than before it.
      EXPECT_EQ(hdfsDelete(fs(), directory.c_str(), 1), 0);
    }
    // Made signed, so that a heap that shrank gives a negative difference and not a huge positive
    // one.
    return static_cast<int64_t>(mallinfo2().uordblks);
  };

  // The first 50 rounds let one-time allocations and caches settle, so they are not counted as
  // growth.
  const int64_t warm = heapAfter(50);
  constexpr int kRounds = 300;
  // The division drops the remainder: over 300 rounds, growth of 19,199 bytes gives 63 and passes,
  // while 19,200 gives 64 and fails. A small constant growth is tolerated; a block of 64 bytes or
  // more lost in each round is not.
  EXPECT_LT((heapAfter(kRounds) - warm) / kRounds, 64) << "bytes a round";
}

}  // namespace
}  // namespace vesk::fs::test
