import static com.vesk.security.UnixUserGroupHelper.getGroupId;
import static com.vesk.security.UnixUserGroupHelper.getGroupname;
import static com.vesk.security.UnixUserGroupHelper.getGroups;
import static com.vesk.security.UnixUserGroupHelper.getLoggedinUsername;
import static com.vesk.security.UnixUserGroupHelper.getUserId;
import static com.vesk.security.UnixUserGroupHelper.getUsername;
import static com.vesk.security.UnixUserGroupHelper.setUID;
import static support.Check.expectEq;
import static support.Check.expectThrows;

import java.util.Arrays;
import java.util.List;
import support.Check;
import support.Child;
import support.Test;

final class UnixUsersTest {
  private static final String SELF = System.getProperty("user.name");
  private static final int UNKNOWN_ID = 1234567;

  @Test
  void namesAndIdsAreThoseOfTheSystem() {
    expectEq(getLoggedinUsername(), SELF);
    // The uid and the gid of the second differ.
    for (String user : List.of(SELF, "sync")) {
      int uid = Integer.parseInt(id("-u", user));
      int[] gids = Arrays.stream(id("-G", user).split(" ")).mapToInt(Integer::parseInt).toArray();
      expectEq(getUserId(user), uid);
      expectEq(getUsername(uid), user);
      expectEq(getGroups(user), gids);
      expectEq(getGroupname(gids[0]), id("-gn", user));
      expectEq(getGroupId(id("-gn", user)), gids[0]);
    }
  }

  @Test
  void failuresAreSecurityExceptions() {
    expectRefusal("Missing username", () -> getUserId(null));
    expectRefusal("Missing username", () -> setUID(null));
    expectRefusal("Unknown username", () -> getGroups("no such user"));
    expectRefusal("Missing group name", () -> getGroupId(null));
    expectRefusal("Unknown groupname", () -> getGroupId("no such group"));
    expectRefusal("Unknown uid", () -> getUsername(UNKNOWN_ID));
    expectRefusal("Unknown gid", () -> getGroupname(UNKNOWN_ID));
  }

  @Test
  void rootIsGivenUpForGood() {
    // Loads the classes while their files can still be read.
    expectRefusal("Unknown username", () -> setUID("no such user"));
    Child.endAll();
    if (SELF.equals("root")) {
      setUID("daemon");
      expectEq(getLoggedinUsername(), "daemon");
    }
    expectRefusal("Cannot setuid for the process", () -> setUID("root"));
  }

  private static String id(String option, String user) {
    return new Child(List.of("id", option, user)).finish().get(0);
  }

  private static void expectRefusal(String message, Check.Action call) {
    expectEq(expectThrows(SecurityException.class, call), message);
  }
}
