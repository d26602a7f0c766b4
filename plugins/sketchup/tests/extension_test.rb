# The SketchUp extension under stub host modules: real TCP on a free port, the UI
# timer ticked by the test.
require 'minitest/autorun'
require 'json'
require 'socket'
require 'tmpdir'
require 'fileutils'
require 'base64'
require 'stringio'

HERE = File.expand_path(__dir__)
PLUGIN = File.expand_path('..', HERE)
$LOAD_PATH.unshift(File.join(HERE, 'stubs'))
require 'sketchup.rb'
require 'extensions.rb'
require_relative 'syntax_gate'

TEST_HOME = Dir.mktmpdir('zelvo-sketchup-home-')
SCRATCH = Dir.mktmpdir('zelvo-sketchup-tmp-')
ENV['HOME'] = TEST_HOME
ENV['TMPDIR'] = SCRATCH
Minitest.after_run do
  FileUtils.rm_rf(TEST_HOME)
  FileUtils.rm_rf(SCRATCH)
end

def free_port
  probe = TCPServer.new('127.0.0.1', 0)
  probe.addr[1]
ensure
  probe.close
end

module ZelvoConnector
  PORT = free_port
end
load File.join(PLUGIN, 'zelvo_connector', 'main.rb')

TOKEN_FILE = File.join(TEST_HOME, 'Library', 'Application Support', 'Zelvo', 'sketchup.token')
CLOSED = :closed

def framed(body)
  body = JSON.generate(body) unless body.is_a?(String)
  [body.bytesize].pack('N') + body.b
end

# A client of the extension; every wait ticks the UI timer, as SketchUp would.
class Peer
  attr_reader :socket

  def initialize(receive_buffer: nil)
    @socket = Socket.new(:INET, :STREAM)
    @socket.setsockopt(:SOCKET, :RCVBUF, receive_buffer) if receive_buffer
    @socket.connect(Addrinfo.tcp('127.0.0.1', ZelvoConnector::PORT))
    @pending = ''.b
  end

  def send_frames(*bodies)
    @socket.write(bodies.map { |body| framed(body) }.join)
  end

  def send_raw(bytes)
    @socket.write(bytes)
  end

  # The next reply, or CLOSED when the extension hung up first.
  def reply(ticks: 200)
    ticks.times do
      frame = take_frame
      return frame if frame
      UI.tick
      chunk = receive
      return CLOSED if chunk.nil?
      @pending << chunk
    end
    raise 'the extension neither answered nor closed'
  end

  def call(command, params = {})
    send_frames('type' => command, 'params' => params)
    reply
  end

  def hello
    send_frames('type' => 'hello', 'token' => File.read(TOKEN_FILE))
    reply
  end

  def close
    @socket.close unless @socket.closed?
  end

  private

  def take_frame
    return nil if @pending.bytesize < 4
    length = @pending.unpack('N').first
    return nil if @pending.bytesize < 4 + length
    body = @pending.byteslice(4, length)
    @pending = @pending.byteslice(4 + length, @pending.bytesize)
    JSON.parse(body)
  end

  def receive
    return ''.b unless IO.select([@socket], nil, nil, 0.01)
    @socket.read_nonblock(1 << 20)
  rescue EOFError, Errno::ECONNRESET
    nil
  end
end

class ExtensionCase < Minitest::Test
  def setup
    @model = Sketchup::Model.new
    Sketchup.active_model = @model
    clients.dup.each { |client| ZelvoConnector.drop(client) }
    @peers = []
  end

  def teardown
    @peers.each(&:close)
  end

  def clients
    ZelvoConnector.instance_variable_get(:@clients)
  end

  def peer(authorised: true, **options)
    peer = Peer.new(**options)
    @peers << peer
    assert_equal({ 'status' => 'success', 'result' => {} }, peer.hello) if authorised
    peer
  end

  def token
    File.read(TOKEN_FILE)
  end
end

class TokenFileTest < ExtensionCase
  def test_token_is_private_fresh_hex_and_written_whole
    assert_match(/\A[0-9a-f]{64}\z/, token)
    assert_equal 0o600, File.stat(TOKEN_FILE).mode & 0o777
    assert_equal 0o700, File.stat(File.dirname(TOKEN_FILE)).mode & 0o777
    assert_equal ['sketchup.token'], Dir.children(File.dirname(TOKEN_FILE))
    assert_equal [[ZelvoConnector::POLL_SECONDS, true]], UI.timers.map { |seconds, repeat, _| [seconds, repeat] }
  end

  def test_second_start_changes_nothing
    before = [token, ZelvoConnector.instance_variable_get(:@server)]
    ZelvoConnector.start
    assert_equal before, [token, ZelvoConnector.instance_variable_get(:@server)]
    assert_equal 1, UI.timers.size
  end

  def test_taken_port_keeps_the_other_instances_token
    before = token
    server = ZelvoConnector.instance_variable_get(:@server)
    holder = TCPServer.new('127.0.0.1', 0)
    taken = holder.addr[1]
    printed = StringIO.new
    with_port(taken) do
      ZelvoConnector.instance_variable_set(:@server, nil)
      $stdout = printed
      ZelvoConnector.start
      assert_nil ZelvoConnector.instance_variable_get(:@server)
    ensure
      $stdout = STDOUT
      ZelvoConnector.instance_variable_set(:@server, server)
      holder.close
    end
    assert_includes printed.string, "Zelvo connector: could not listen on port #{taken} ("
    assert_equal before, token
    assert_equal 1, UI.timers.size
  end

  def with_port(port)
    original = ZelvoConnector::PORT
    ZelvoConnector.send(:remove_const, :PORT)
    ZelvoConnector.const_set(:PORT, port)
    yield
  ensure
    ZelvoConnector.send(:remove_const, :PORT)
    ZelvoConnector.const_set(:PORT, original)
  end
end

class LoaderTest < Minitest::Test
  def test_registers_the_extension_once
    loader = File.join(PLUGIN, 'zelvo_connector.rb')
    2.times { load loader }
    assert_equal 1, Sketchup.extensions.size
    extension, load_now = Sketchup.extensions.first
    assert load_now
    assert_equal 'Zelvo Connector', extension.name
    assert_equal File.join(PLUGIN, 'zelvo_connector', 'main'), extension.path
    assert File.file?("#{extension.path}.rb")
    assert_equal 'Lets Zelvo work in the open model through the Zelvo connector app.', extension.description
    assert_equal 'Zelvo', extension.creator
  end
end

class HelloTest < ExtensionCase
  UNAUTHORIZED = { 'status' => 'error', 'code' => 'unauthorized',
                   'message' => "This connection didn't start with the Zelvo connector's token." }.freeze

  def test_refused_first_frames_are_answered_and_closed
    cases = {
      'wrong token' => [{ 'type' => 'hello', 'token' => '0' * 64 }, UNAUTHORIZED],
      'numeric token' => [{ 'type' => 'hello', 'token' => 12_345 }, UNAUTHORIZED],
      'no token' => [{ 'type' => 'hello' }, UNAUTHORIZED],
      'token with another type' => [{ 'type' => 'helo', 'token' => token }, UNAUTHORIZED],
      'not an object' => [['hello'], UNAUTHORIZED],
      'not JSON' => ['hello there', UNAUTHORIZED.merge('message' => 'Invalid hello.')]
    }
    cases.each do |name, (body, expected)|
      stranger = peer(authorised: false)
      stranger.send_frames(body)
      assert_equal expected, stranger.reply, name
      assert_equal CLOSED, stranger.reply, name
    end
  end

  def test_an_oversized_first_frame_is_dropped_without_reply
    stranger = peer(authorised: false)
    stranger.send_raw([ZelvoConnector::HELLO_MAX + 1].pack('N') + '{')
    assert_equal CLOSED, stranger.reply
  end

  def test_a_hello_of_exactly_the_limit_is_accepted
    body = JSON.generate('type' => 'hello', 'token' => token)
    body += ' ' * (ZelvoConnector::HELLO_MAX - body.bytesize)
    stranger = peer(authorised: false)
    stranger.send_frames(body)
    assert_equal 'success', stranger.reply['status']
  end

  def test_hello_and_request_sent_together_get_both_replies_in_order
    stranger = peer(authorised: false)
    stranger.send_frames({ 'type' => 'hello', 'token' => token },
                         'type' => 'execute_ruby', 'params' => { 'code' => '1 + 1' })
    assert_equal({ 'status' => 'success', 'result' => {} }, stranger.reply)
    assert_equal '2', stranger.reply['result']['result']
  end

  def test_a_stranger_is_dropped_after_the_hello_time_but_a_known_client_is_not
    stranger = peer(authorised: false)
    known = peer
    UI.tick
    clients.each { |client| client.instance_variable_set(:@opened, client.opened - ZelvoConnector::HELLO_SECONDS - 1) }
    assert_equal CLOSED, stranger.reply
    assert_equal '3', known.call('execute_ruby', 'code' => '3')['result']['result']
  end
end

class ClientLimitTest < ExtensionCase
  def test_a_ninth_client_evicts_the_oldest_stranger
    strangers = Array.new(ZelvoConnector::MAX_CLIENTS) { peer(authorised: false) }
    UI.tick
    assert_equal ZelvoConnector::MAX_CLIENTS, clients.size
    newcomer = peer(authorised: false)
    assert_equal CLOSED, strangers.first.reply
    [strangers[1], newcomer].each { |kept| assert_equal 'success', kept.hello['status'] }
  end

  def test_a_ninth_client_is_turned_away_while_eight_are_authorised
    known = Array.new(ZelvoConnector::MAX_CLIENTS) { peer }
    newcomer = peer(authorised: false)
    assert_equal CLOSED, newcomer.reply
    known.each { |client| assert_equal 'success', client.call('get_model_info')['status'] }
  end

  def test_every_correct_hello_is_served_while_strangers_keep_connecting
    replies = Array.new(20) do
      flood = []
      # Silent connections, as many as there are slots, arriving together.
      burst = -> { ZelvoConnector::MAX_CLIENTS.times { flood << Socket.tcp('127.0.0.1', ZelvoConnector::PORT) } }
      burst.call
      UI.tick
      # The timer fires between the connect and the hello, and more strangers
      # arrive before the hello is read.
      peer = Peer.new
      UI.tick
      burst.call
      reply = peer.hello
      peer.close
      flood.each(&:close)
      4.times { UI.tick } # the closed ones leave the slots and the listening queue
      reply
    end
    assert_equal [{ 'status' => 'success', 'result' => {} }] * 20, replies
  end

  def test_frame_limit_for_an_authorised_client
    at_limit = peer
    at_limit.send_raw([ZelvoConnector::MAX_FRAME].pack('N') + '{')
    over_limit = peer
    over_limit.send_raw([ZelvoConnector::MAX_FRAME + 1].pack('N') + '{')
    assert_equal CLOSED, over_limit.reply
    3.times { UI.tick }
    assert_equal 1, clients.size, 'the client announcing exactly the limit waits for its body'
  end

  def test_one_request_per_client_per_tick
    $ticks = 0
    $served_on = []
    UI.timers << [0, true, -> { $ticks += 1 }]
    client = peer
    client.send_frames(*Array.new(3) { { 'type' => 'execute_ruby', 'params' => { 'code' => '$served_on << $ticks' } } })
    3.times { assert_equal true, client.reply['result']['success'] }
    assert_equal 3, $served_on.uniq.size, $served_on.inspect
  ensure
    UI.timers.pop
  end

  def test_no_request_is_read_while_a_reply_is_unsent
    $marks = []
    client = peer(receive_buffer: 4096)
    clients.last.socket.setsockopt(:SOCKET, :SNDBUF, 4096)
    # Control characters cost six bytes each in JSON: a reply far larger than both buffers.
    client.send_frames({ 'type' => 'execute_ruby', 'params' => { 'code' => 'print "\u0001" * 19_000; nil' } },
                       'type' => 'execute_ruby', 'params' => { 'code' => '$marks << 1' })
    5.times { UI.tick }
    assert clients.last.sending?, 'the first reply should still be queued'
    assert_equal [], $marks
    assert_equal 19_000, client.reply['result']['output'].length
    assert_equal true, client.reply['result']['success']
    assert_equal [1], $marks
  end

  def test_a_tick_fired_inside_a_command_does_nothing
    $order = []
    first = peer
    second = peer
    first.send_frames('type' => 'execute_ruby', 'params' => { 'code' => '$order << :first; UI.tick; $order << :done' })
    second.send_frames('type' => 'execute_ruby', 'params' => { 'code' => '$order << :second' })
    assert_equal true, first.reply['result']['success']
    assert_equal true, second.reply['result']['success']
    assert_equal %i[first done second], $order
  end
end

class RequestTest < ExtensionCase
  def test_unknown_or_malformed_requests_answer_an_error_and_keep_the_client
    cases = [
      [{ 'type' => 'frobnicate', 'params' => {} }, 'Unknown command: frobnicate'],
      [{ 'params' => {} }, 'Unknown command: '],
      ['{not json', nil]
    ]
    client = peer
    cases.each do |body, message|
      client.send_frames(body)
      reply = client.reply
      assert_equal 'error', reply['status'], body.inspect
      assert_equal message, reply['message'] if message
    end
    assert_equal '3', client.call('execute_ruby', 'code' => '3')['result']['result']
  end

  def test_without_a_model
    Sketchup.active_model = nil
    client = peer
    %w[execute_ruby get_model_info capture_viewport].each do |command|
      assert_equal({ 'status' => 'error', 'message' => ZelvoConnector::NO_MODEL }, client.call(command), command)
    end
  end

  def test_a_reply_that_cannot_be_encoded_still_gets_an_answer
    @model.title = "bad \xFF".dup.force_encoding(Encoding::UTF_8)
    assert_equal({ 'status' => 'error', 'message' => "The reply couldn't be encoded (JSON::GeneratorError)." },
                 peer.call('get_model_info'))
  end
end

class ExecuteRubyTest < ExtensionCase
  def run_code(code)
    reply = peer.call('execute_ruby', 'code' => code)
    assert_equal 'success', reply['status']
    reply['result']
  end

  def test_value_output_and_one_committed_operation
    stdout = $stdout
    result = run_code("puts 'hi'\nmodel.entities << :face\n[1, 2]")
    assert_equal({ 'success' => true, 'result' => '[1, 2]', 'output' => "hi\n" }, result)
    assert_equal [[:start, 'Zelvo', true], [:commit]], @model.operations
    assert_equal [:face], @model.entities
    assert_same stdout, $stdout
  end

  def test_the_code_sees_only_model
    assert_equal '[:model]', run_code('local_variables')['result']
  end

  def test_a_raising_script_is_rolled_back_with_its_own_backtrace
    result = run_code("model.entities << :face\nputs 'before'\ndef boom\n  raise 'boom'\nend\nboom")
    assert_equal false, result['success']
    assert_equal 'RuntimeError: boom', result['error']
    assert_equal ['(zelvo):4:', '(zelvo):6:'], result['backtrace'].map { |line| line[/\A\(zelvo\):\d+:/] }
    assert_equal "before\n", result['output']
    assert_equal [], @model.entities
    assert_equal [[:start, 'Zelvo', true], [:abort]], @model.operations
  end

  def test_exits_syntax_errors_and_failing_inspect_are_results
    cases = {
      'exit 3' => 'SystemExit: exit',
      'def broken(' => 'SyntaxError: ',
      "o = Object.new\ndef o.inspect\n  raise 'no inspect'\nend\no" => 'RuntimeError: no inspect'
    }
    cases.each do |code, error|
      @model.operations.clear
      result = run_code(code)
      assert_equal false, result['success'], code
      assert result['error'].start_with?(error), "#{code}: #{result['error']}"
      assert_equal [:abort], @model.operations.last, code
    end
    assert_equal '42', run_code('6 * 7')['result']
  end

  def test_backtrace_keeps_at_most_ten_lines
    result = run_code("def deep(n)\n  n.zero? ? raise('bottom') : deep(n - 1)\nend\ndeep(20)")
    assert_equal 10, result['backtrace'].size
    assert(result['backtrace'].all? { |line| line.start_with?('(zelvo)') })
  end

  def test_long_text_is_cut_and_bad_bytes_replaced
    result = run_code("print 'x' * 25_000\n\"\\xFF\".b")
    assert_equal "#{'x' * 20_000}... (25000 characters, cut)", result['output']
    assert_equal '"\\xFF"', result['result']
    assert_equal "\uFFFD", ZelvoConnector.clip("\xFF".b)
    assert_equal "a\uFFFD", ZelvoConnector.clip("a\xFF".dup.force_encoding(Encoding::UTF_8))
  end
end

class ModelInfoTest < ExtensionCase
  def info
    reply = peer.call('get_model_info')
    assert_equal 'success', reply['status']
    reply['result']
  end

  def box(min, max)
    Geom::BoundingBox.new(min, max)
  end

  def test_members_units_and_entities
    tag = Sketchup::Named.new('Walls')
    definition = Sketchup::Definition.new('Chair', false)
    chair = Sketchup::ComponentInstance.new(7, definition: definition, layer: tag,
                                            material: Sketchup::Named.new('Oak'), bounds: box([0, 0, 0], [1, 2, 3]))
    group = Sketchup::Group.new(8)
    face = Sketchup::Face.new(9)
    @model.title = 'House'
    @model.path = '/models/house.skp'
    @model.options['UnitsOptions']['LengthUnit'] = 2
    @model.bounds = box([-1, 0, 0], [10, 10, 0.5])
    @model.entities = [face, Sketchup::Edge.new(10), Sketchup::Edge.new(11), group, chair]
    @model.definitions = [definition, Sketchup::Definition.new('photo', true)]
    @model.materials = [Sketchup::Named.new('Oak')]
    @model.pages = [Sketchup::Named.new('Front')]
    @model.selection = [face]
    result = info
    assert_equal %w[title path units lengths bounds top_level instances instances_listed definitions materials tags
                    scenes selection find_by_id], result.keys
    assert_equal ['House', '/models/house.skp', 'millimeters'], result.values_at('title', 'path', 'units')
    assert_equal({ 'min' => [-25.4, 0.0, 0.0], 'max' => [254.0, 254.0, 12.7] }, result['bounds'])
    assert_equal({ 'faces' => 1, 'edges' => 2, 'groups' => 1, 'component_instances' => 1 }, result['top_level'])
    assert_equal [{ 'type' => 'Group', 'persistent_id' => 8, 'tag' => 'Untagged', 'bounds' => nil },
                  { 'type' => 'ComponentInstance', 'persistent_id' => 7, 'tag' => 'Walls', 'definition' => 'Chair',
                    'material' => 'Oak', 'bounds' => { 'min' => [0.0, 0.0, 0.0], 'max' => [25.4, 50.8, 76.2] } }],
                 result['instances']
    assert_equal ['2 of 2', 1, ['Oak'], ['Untagged'], ['Front']],
                 result.values_at('instances_listed', 'definitions', 'materials', 'tags', 'scenes')
    assert_equal [{ 'type' => 'Face', 'persistent_id' => 9, 'tag' => 'Untagged' }], result['selection']
  end

  def test_named_groups_and_units_out_of_range
    @model.entities = [Sketchup::Group.new(1, name: 'Roof')]
    [[5, 'yards'], [6, 'inches'], [-1, 'inches'], [nil, 'inches']].each do |index, name|
      @model.options['UnitsOptions']['LengthUnit'] = index
      result = info
      assert_equal name, result['units'], index.inspect
      assert_equal 'Roof', result['instances'].first['name']
    end
  end

  def test_lists_stop_at_one_hundred
    @model.entities = Array.new(150) { |index| Sketchup::Group.new(index) }
    @model.selection = @model.entities
    @model.materials = Array.new(120) { |index| Sketchup::Named.new("M#{index}") }
    result = info
    assert_equal [100, '100 of 150', 100, 100],
                 [result['instances'].size, result['instances_listed'], result['selection'].size,
                  result['materials'].size]
  end
end

class CaptureViewportTest < ExtensionCase
  def test_sizes_and_the_private_folder
    cases = [
      [[1920, 1080], {}, [1600, 900]],
      [[1920, 1080], { 'max_size' => nil }, [1600, 900]],
      [[1920, 1080], { 'max_size' => false }, [1600, 900]],
      [[1920, 1080], { 'max_size' => 100 }, [256, 144]],
      [[1920, 1080], { 'max_size' => '800px' }, [800, 450]],
      [[1920, 1080], { 'max_size' => 'abc' }, [256, 144]],
      [[1920, 1080], { 'max_size' => 10_000 }, [1920, 1080]],
      [[5000, 2500], { 'max_size' => 10_000 }, [4096, 2048]],
      [[800, 600], { 'max_size' => 1600 }, [800, 600]]
    ]
    client = peer
    cases.each do |size, params, expected|
      @model.active_view = Sketchup::View.new(*size)
      reply = client.call('capture_viewport', params)
      assert_equal 'success', reply['status'], params.inspect
      result = reply['result']
      assert_equal expected, [result['width'], result['height']], params.inspect
      assert_equal expected, StubPng.size(Base64.strict_decode64(result['image_data']))
      write = @model.active_view.writes.last
      assert_equal true, write[:antialias]
      assert_equal 0o700, write[:folder_mode]
      assert_equal SCRATCH, File.dirname(File.dirname(write[:filename]))
      assert_equal [], Dir.children(SCRATCH), 'the capture left its temporary folder behind'
    end
  end
end

class SyntaxGateTest < Minitest::Test
  def test_the_gate_refuses_syntax_newer_than_ruby_2_5
    assert_empty SyntaxGate.violations("def f(a, *b, **c, &d)\n  a&.b { |x| x }\nend\n(1..2)\n{ a: 1 }\n")
    [
      ['def f = 1', 'endless method definition'],
      ["case 1\nin Integer then 2\nend", 'pattern matching'],
      ['h => { a: }', 'pattern matching'],
      ['[1].map { _1 }', 'numbered block parameter'],
      ['def f(...) g(...) end', '... argument forwarding'],
      ['(1..)', 'endless or beginless range'],
      ['x = 1; { x: }', 'hash shorthand'],
      ['def f(&) g(&) end', 'anonymous block parameter'],
      ['def (', 'does not parse']
    ].each do |source, problem|
      assert(SyntaxGate.violations(source).any? { |found| found.start_with?(problem) }, source)
    end
  end
end
