// Publishing: package uploads through module runners, forge releases and repository deletion, the
// deploy goals of Java build tools, image builders that push, and chart and artifact pushes.
#include <gtest/gtest.h>

#include "policy/policy.h"
#include "policy/policy_cases.h"

namespace velmo {
namespace publish_test {

using V = PolicyVerdict;
using policy_cases::Case;
using policy_cases::expect_cases;

// The expected reason for everything that puts a package, image, chart or artifact into a
// registry, whatever tool does it.
constexpr std::string_view kPublish = "会把包发布到公共仓库，撤不回来";
// Expected where something already in a registry is removed, as with "skopeo delete" and "crane
// delete"; the same tools get the publishing reason when they copy or push.
constexpr std::string_view kUnpublish = "会把已发布的包从公共仓库撤下";
// Covers creating, uploading to and deleting a release; listing and viewing releases are allowed
// below.
constexpr std::string_view kRelease = "会在代码托管平台上发布、改动或删除版本（release）";
// Archiving a repository is expected to give the same reason as deleting it.
constexpr std::string_view kDeleteRepo = "会删除或归档代码托管平台上的仓库，撤不回来";
// Needed for "mvn release:prepare", which by default pushes its commits and tag but uploads no
// package; "release:perform" deploys and so expects the publishing reason.
constexpr std::string_view kPush = "会把代码推到远端仓库";

const Case kPublishing[] = {
    // Upload tools run as Python modules, and the tools themselves.
    {"python -m twine upload --repository testpypi dist/*", V::ask(kPublish)},
    {"python3 -Im twine upload dist/x.whl", V::ask(kPublish)},
    {"python3 -m flit publish --repository pypi", V::ask(kPublish)},
    {"python -m poetry publish --build", V::ask(kPublish)},
    {"python -m hatch publish -r test", V::ask(kPublish)},
    {"python -m pdm publish --no-build", V::ask(kPublish)},
    {"python -m uv publish --token t", V::ask(kPublish)},
    {"flit publish", V::ask(kPublish)},
    {"hatch -e release publish", V::ask(kPublish)},
    {"pdm publish -r testpypi", V::ask(kPublish)},
    {"maturin publish --skip-existing", V::ask(kPublish)},
    {"nuget push a.nupkg -Source s", V::ask(kPublish)},
    {"deno publish --allow-dirty", V::ask(kPublish)},
    {"npx jsr publish", V::ask(kPublish)},
    {"vsce publish minor", V::ask(kPublish)},
    {"ovsx publish x.vsix -p t", V::ask(kPublish)},
    {"mix hex.publish --yes", V::ask(kPublish)},
    {"lein deploy clojars", V::ask(kPublish)},
    // Forges: releases and repositories.
    {"gh release create v1.2 dist/* --notes x", V::ask(kRelease)},
    {"gh release upload v1.2 a.zip --clobber", V::ask(kRelease)},
    {"gh release delete v1.2 -y", V::ask(kRelease)},
    {"gh repo delete me/x --yes", V::ask(kDeleteRepo)},
    {"gh repo archive me/x -y", V::ask(kDeleteRepo)},
    {"glab release create v1 --name x", V::ask(kRelease)},
    {"glab repo delete me/x -y", V::ask(kDeleteRepo)},
    {"tea releases create --tag v1 --title x", V::ask(kRelease)},
    {"tea repos delete --repo me/x", V::ask(kDeleteRepo)},
    {"hub release create -m x v1", V::ask(kRelease)},
    {"hub delete -y me/x", V::ask(kDeleteRepo)},
    // Java and Scala build tools.
    {"mvn -B -DskipTests clean deploy", V::ask(kPublish)},
    {"mvn deploy:deploy-file -Dfile=x.jar -Durl=u", V::ask(kPublish)},
    {"mvn -s settings.xml release:perform", V::ask(kPublish)},
    {"mvn release:prepare -DdryRun=false", V::ask(kPush)},
    {"./mvnw -pl core jib:build", V::ask(kPublish)},
    {"gradle publish --no-daemon", V::ask(kPublish)},
    {"./gradlew -p lib :core:publishToMavenCentral", V::ask(kPublish)},
    {"./gradlew uploadArchives", V::ask(kPublish)},
    {"./gradlew jib --image me/app", V::ask(kPublish)},
    {"sbt +publish", V::ask(kPublish)},
    {"sbt '; clean; core/publishSigned'", V::ask(kPublish)},
    // Images, charts and artifacts.
    {"docker buildx build --push -t me/app .", V::ask(kPublish)},
    {"docker buildx build -o type=registry -t me/app .", V::ask(kPublish)},
    {"docker buildx build --output=type=image,push=true -t me/app .", V::ask(kPublish)},
    {"docker build --push -t me/app .", V::ask(kPublish)},
    {"docker buildx bake --push app", V::ask(kPublish)},
    {"docker buildx imagetools create -t me/app:1 me/app:0", V::ask(kPublish)},
    {"docker manifest push me/app:1", V::ask(kPublish)},
    {"docker compose push web", V::ask(kPublish)},
    {"docker-compose -f c.yml push", V::ask(kPublish)},
    {"podman manifest push --all list docker://quay.io/me/app", V::ask(kPublish)},
    {"buildah push --tls-verify=false me/app docker://quay.io/me/app", V::ask(kPublish)},
    {"nerdctl -n k8s.io push me/app", V::ask(kPublish)},
    {"skopeo copy --all oci:img docker://quay.io/me/app", V::ask(kPublish)},
    {"skopeo sync --src dir --dest docker imgs quay.io/me", V::ask(kPublish)},
    {"skopeo delete docker://quay.io/me/app:old", V::ask(kUnpublish)},
    {"/kaniko/executor --context . --destination me/app:1", V::ask(kPublish)},
    {"ko publish --bare ./cmd/app", V::ask(kPublish)},
    {"ko build ./cmd/app", V::ask(kPublish)},
    {"helm push chart-1.0.tgz oci://reg.example/charts", V::ask(kPublish)},
    {"oras push reg.example/me/a:1 --artifact-type t f.txt", V::ask(kPublish)},
    {"oras attach --artifact-type sig reg.example/me/a:1 s.sig", V::ask(kPublish)},
    {"crane push img.tar reg.example/me/a", V::ask(kPublish)},
    {"crane copy reg.a/x reg.b/x", V::ask(kPublish)},
    {"crane delete reg.example/me/a:old", V::ask(kUnpublish)},
    // What only builds, reads or stays local.
    {"python -m build", V::allow()},
    {"python -m pip install -e .", V::allow()},
    {"python -m pytest -q", V::allow()},
    {"gh release list", V::allow()},
    {"gh release view v1", V::allow()},
    {"gh repo view me/x", V::allow()},
    {"mvn -P deploy package", V::allow()},
    {"mvn clean install", V::allow()},
    {"./gradlew publishToMavenLocal", V::allow()},
    {"./gradlew build -x publish", V::allow()},
    {"sbt test publishLocal", V::allow()},
    {"docker build -t me/app .", V::allow()},
    {"docker buildx build --load -t me/app .", V::allow()},
    {"skopeo copy docker://quay.io/me/app oci:img", V::allow()},
    {"/kaniko/executor --context . --destination me/app --no-push", V::allow()},
    {"ko build --local ./cmd/app", V::allow()},
    {"helm package chart", V::allow()},
    {"crane digest reg.example/me/a", V::allow()},
};

// A new tool needs its asked row and, where it has a local or reading form, an allowed one as
// well: publishToMavenLocal and publishLocal start with the same word as the tasks that upload,
// and only such rows show that a rule does not match by that beginning alone.
TEST(CommandPolicyPublish, EveryWayToPublishIsAsked) { expect_cases(kPublishing); }

}  // namespace publish_test
}  // namespace velmo
